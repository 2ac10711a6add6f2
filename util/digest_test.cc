/*
 * Tests VeskDigest and VeskDigestToString together. DigestText hashes a message and returns its
 * text form, checking on the way that the text form writes exactly 33 characters. The suites
 * compare MD4 and MD5 text for seven messages. Two more tests show that only the low byte of the
 * type selects the algorithm, and that an unknown type leaves the caller's buffer as it was while
 * still returning kVeskOk.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/vesk_util.h"

namespace {

std::string DigestText(const std::string& message, uint32_t type) {
  uint8_t digest[16];
  EXPECT_EQ(VeskDigest(digest, message.data(), message.size(), type), kVeskOk);
  char16_t text[34];
  // Filling with 0xAB makes any write past index 32 show up in the check below.
  std::memset(text, 0xAB, sizeof text);
  VeskDigestToString(digest, text);
  EXPECT_EQ(text[32], u'\0');
  EXPECT_EQ(text[33], 0xABAB);  // nothing past the terminator
  return std::string(text, text + 32);
}

struct DigestCase {
  std::string message;
  const char* md4;  // RFC 1320, appendix A.5
  const char* md5;  // RFC 1321, appendix A.5
};

TEST(DigestTest, RfcSuites) {
  const DigestCase cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "d9130a8164549fe818874806e1c7014b", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9",
       "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536", "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.message);
    // 4 and 5 are the type codes for MD4 and MD5.
    EXPECT_EQ(DigestText(c.message, 4), c.md4);
    EXPECT_EQ(DigestText(c.message, 5), c.md5);
  }
}

TEST(DigestTest, OnlyTheLowByteOfTheTypeCounts) {
  EXPECT_EQ(DigestText("abc", 0x104), "a448017aaf21d8525fc10ae87aa6729d");
  // Only the low byte, 05, counts, so this is MD5 of "abc".
  EXPECT_EQ(DigestText("abc", 0xFFFFFF05), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(DigestTest, UnknownTypeLeavesTheOutput) {
  // The low bytes here are 0, 3, 6 and 0 (0x100 masks to 0), and none of them selects an
  // algorithm.
  for (uint32_t type : {0u, 3u, 6u, 0x100u}) {
    uint8_t digest[16];
    std::memset(digest, 0x5A, sizeof digest);
    EXPECT_EQ(VeskDigest(digest, "abc", 3, type), kVeskOk);
    for (uint8_t b : digest) EXPECT_EQ(b, 0x5A);
  }
}

}  // namespace
