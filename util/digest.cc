// MD4 (RFC 1320) and MD5 (RFC 1321) digests through Nettle, and their text.

#include <nettle/md4.h>
#include <nettle/md5.h>

#include <cstring>

#include "platform/debug_log.h"
#include "util/vesk_util.h"

namespace {

// Only the low byte of the type is compared with these codes.
constexpr uint32_t kDigestMd4 = 4;
constexpr uint32_t kDigestMd5 = 5;

struct DigestCase {
  uint32_t type;
  const char* message;
  const char* hex;
};

}  // namespace

extern "C" {

// Writes 16 bytes for MD4 or MD5.
[[nodiscard]] VESK_UTIL_API ResultCode VeskDigest(uint8_t out[16], const void* data, size_t length,
                                                  uint32_t type) {
  // Null data is accepted only with length 0, which gives the digest of the empty message.
  if (out == nullptr || (data == nullptr && length != 0)) return kVeskError;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Masking keeps only the low byte. For example, 0x104 selects MD4 and 0xFFFFFF05 selects MD5.
  switch (type & 0xFF) {
    case kDigestMd4: {
      md4_ctx ctx;
      md4_init(&ctx);
      md4_update(&ctx, length, bytes);
      md4_digest(&ctx, MD4_DIGEST_SIZE, out);
      break;
    }
    case kDigestMd5: {
      md5_ctx ctx;
      md5_init(&ctx);
      md5_update(&ctx, length, bytes);
      md5_digest(&ctx, MD5_DIGEST_SIZE, out);
      break;
    }
    default:
      break;  // unknown type: the output keeps its bytes
  }
  // An unknown type also returns kVeskOk, with out left unwritten.
  return kVeskOk;
}

// Writes 33 char16_t: two lowercase hex digits per byte, high nibble first, then a terminator at
// index 32.
VESK_UTIL_API void VeskDigestToString(const uint8_t digest[16], char16_t* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (digest == nullptr || out == nullptr) return;
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<char16_t>(kHex[digest[i] >> 4]);
    out[2 * i + 1] = static_cast<char16_t>(kHex[digest[i] & 0xF]);
  }
  out[32] = u'\0';
}

// Checks MD4 and MD5 against known digests. It logs and stops at the first case that fails to
// digest or to match, and has no return value.
VESK_UTIL_API void VeskTestDigest(void) {
  static constexpr DigestCase kCases[] = {
      {kDigestMd4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {kDigestMd4, "message digest", "d9130a8164549fe818874806e1c7014b"},
      {kDigestMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {kDigestMd5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
  };
  for (const DigestCase& test : kCases) {
    uint8_t digest[16];
    // 34 slots leave room for the 32 digits and the terminator.
    char16_t text[34];
    if (VeskDigest(digest, test.message, std::strlen(test.message), test.type) != kVeskOk) {
      vesk::platform::DebugOutput("digest", "self-test cannot digest with MD%u", test.type);
      return;
    }
    VeskDigestToString(digest, text);
    for (int i = 0; i < 32; ++i) {
      // Compares one character at a time, because the expected text is narrow and the output is
      // char16_t.
      if (text[i] != static_cast<char16_t>(test.hex[i])) {
        vesk::platform::DebugOutput("digest", "self-test failed for MD%u", test.type);
        return;
      }
    }
  }
}

}  // extern "C"
