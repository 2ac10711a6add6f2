/*
 * Checks the FNV and weak-checksum helpers of vesk_util.h against fixed values and against a
 * byte-at-a-time model. ByteWise applies the s1/s2 rule one byte at a time, and WeakFromSums packs
 * the two sums into the 31-bit weak hash, so any WeakHash or Rollsum result can be checked for any
 * input. The Rollsum tests feed data in random pieces, starting either from zero or from an
 * arbitrary state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util/vesk_util.h"

namespace {

struct Sums {
  uint32_t s1 = 0;
  uint32_t s2 = 0;
};

// The byte-wise rule, the model both checksums must match.
Sums ByteWise(const uint8_t* data, size_t length) {
  Sums sums;
  for (size_t i = 0; i < length; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, as the checksum does. For "abc", s1 goes 128, 257,
    // 387 and s2 goes 128, 385, 772.
    sums.s1 += data[i] + 31u;
    sums.s2 += sums.s1;
  }
  return sums;
}

uint32_t WeakFromSums(const Sums& sums) {
  // The high half holds the low 16 bits of s2 and the low half the low 16 bits of s1, then the top
  // bit is cleared. So s1 387 and s2 772 give 0x03040000 + 0x183 = 0x03040183.
  return ((sums.s2 << 16) + (sums.s1 & 0xFFFF)) & 0x7FFFFFFF;
}

std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> bytes(length);
  for (auto& b : bytes) b = static_cast<uint8_t>(gen());
  return bytes;
}

struct FnvCase {
  std::string input;
  uint32_t fnv32;
  uint64_t fnv64;
  uint64_t fnv64_2;
};

TEST(FnvTest, KnownValues) {
  // In each row, fnv64 is fnv64_2 with its top bit cleared.
  const FnvCase cases[] = {
      {"", 0x011C9DC5, 0x4BF29CE484222325, 0xCBF29CE484222325},
      {"a", 0x640C292C, 0x2F63DC4C8601EC8C, 0xAF63DC4C8601EC8C},
      {"foobar", 0x3F9CF968, 0x05944171F73967E8, 0x85944171F73967E8},
  };
  for (const FnvCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(MyFnv32(c.input.data(), c.input.size()), c.fnv32);
    EXPECT_EQ(MyFnv64(c.input.data(), c.input.size()), c.fnv64);
    EXPECT_EQ(MyFnv64_2(c.input.data(), c.input.size()), c.fnv64_2);
  }
}

TEST(FnvTest, ZeroIsReplacedBeforeTheMask) {
  // FNV-1a 32 of "amgtda/" is 0 and of "hnjnfd\x05" is 0x80000000.
  EXPECT_EQ(MyFnv32("amgtda/", 7), 0x0362CDE0u);
  // The zero check comes before the top bit is cleared, so a raw hash that only becomes 0 through
  // the mask stays 0.
  EXPECT_EQ(MyFnv32("hnjnfd\x05", 7), 0u);
}

TEST(FnvTest, TextIsHashedAsUtf16Bytes) {
  const std::u16string path = u"\\Docs\\A.txt";
  uint64_t h = MyFnv64(path.data(), path.size() * sizeof(char16_t));
  EXPECT_NE(h, MyFnv64(u"\\docs\\a.txt", path.size() * sizeof(char16_t)));  // case kept
  // Both calls take a byte count, twice the char16_t count, and the two 64-bit hashes differ only
  // in the top bit.
  EXPECT_EQ(h, MyFnv64_2(path.data(), path.size() * 2) & 0x7FFFFFFFFFFFFFFF);
}

TEST(WeakHashTest, KnownValues) {
  EXPECT_EQ(WeakHash("", 0), 0u);
  const uint8_t zero = 0;
  // A zero byte still adds 31, so s1 = s2 = 0x1F.
  EXPECT_EQ(WeakHash(&zero, 1), 0x001F001Fu);
  EXPECT_EQ(WeakHash("abc", 3), 0x03040183u);
}

TEST(RollsumTest, KnownValues) {
  Rollsum state{};
  RollsumUpdate(&state, "abc", 3);
  EXPECT_EQ(state.count, 3u);
  EXPECT_EQ(state.s1, 387u);
  EXPECT_EQ(state.s2, 772u);
}

// Lengths around the 16-byte steps and the internal runs, with bytes that
// make s1 and s2 wrap.
TEST(WeakHashTest, MatchesTheByteWiseRule) {
  const size_t lengths[] = {1,  3,   4,     5,     15,    16,     17,    31,
                            64, 255, 65535, 65536, 65537, 262144, 700001};
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    auto bytes = RandomBytes(length, static_cast<uint32_t>(length));
    EXPECT_EQ(WeakHash(bytes.data(), length), WeakFromSums(ByteWise(bytes.data(), length)));
    // 0xFF adds the largest step, 286, per byte, so the sums wrap soonest.
    std::vector<uint8_t> ones(length, 0xFF);
    EXPECT_EQ(WeakHash(ones.data(), length), WeakFromSums(ByteWise(ones.data(), length)));
  }
}

TEST(RollsumTest, EqualsWeakHashOverRandomLengthsAndSplits) {
  std::mt19937 gen(7);
  for (int round = 0; round < 200; ++round) {
    size_t length = gen() % (round < 100 ? 300 : 300000);
    auto bytes = RandomBytes(length, static_cast<uint32_t>(round));
    Rollsum state{};
    size_t at = 0;
    while (at < length) {
      // piece lies in 1..length-at, so the loop always advances and never reads past the end.
      size_t piece = 1 + gen() % (length - at);
      if (gen() % 4 == 0) piece = std::min<size_t>(piece, 1 + gen() % 20);
      RollsumUpdate(&state, bytes.data() + at, piece);
      at += piece;
    }
    Sums expected = ByteWise(bytes.data(), length);
    ASSERT_EQ(state.count, length);
    ASSERT_EQ(state.s1, expected.s1);
    ASSERT_EQ(state.s2, expected.s2);
    ASSERT_EQ(WeakFromSums({state.s1, state.s2}), WeakHash(bytes.data(), length));
  }
}

TEST(RollsumTest, ContinuesFromAnyState) {
  // The fields are count, s1, s2. The sums start near 2^32 and wrap within the first bytes, so the
  // update must add to them rather than restart.
  Rollsum state{5, 0xFFFFFFF0u, 0xFFFFFF00u};
  auto bytes = RandomBytes(1000, 3);
  RollsumUpdate(&state, bytes.data(), bytes.size());
  Sums expected{0xFFFFFFF0u, 0xFFFFFF00u};
  for (uint8_t b : bytes) {
    expected.s1 += b + 31u;
    expected.s2 += expected.s1;
  }
  EXPECT_EQ(state.count, 1005u);
  EXPECT_EQ(state.s1, expected.s1);
  EXPECT_EQ(state.s2, expected.s2);
}

}  // namespace
