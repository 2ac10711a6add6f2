#include "core/bitmap/bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace vesk::core {
namespace {

// The reference: a plain vector of bools and the search written the slow way.
struct Model {
  std::vector<bool> bits;

  bool RunClear(uint32_t start, uint32_t count) const {
    if (uint64_t{start} + count > bits.size()) return false;
    for (uint32_t i = start; i < start + count; ++i) {
      if (bits[i]) return false;
    }
    return true;
  }
  uint32_t Find(uint32_t count, uint32_t hint) const {
    uint32_t n = static_cast<uint32_t>(bits.size());
    if (count == 0 || count > n) return Bitmap::kNoRun;
    if (hint >= n) hint = 0;
    for (uint32_t s = hint; s < n; ++s) {
      if (RunClear(s, count)) return s;
    }
    for (uint32_t s = 0; s < hint; ++s) {
      if (RunClear(s, count)) return s;
    }
    return Bitmap::kNoRun;
  }
};

// Byte i / 8, bit i % 8, least significant first; padding bits stay zero.
void ExpectSameBits(const std::vector<uint8_t>& bytes, const Model& model) {
  for (size_t i = 0; i < bytes.size() * 8; ++i) {
    bool stored = (bytes[i / 8] >> (i % 8)) & 1;
    bool expected = i < model.bits.size() && model.bits[i];
    ASSERT_EQ(stored, expected) << "bit " << i;
  }
}

class BitmapRandomTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BitmapRandomTest, MatchesModelUnderRandomOperations) {
  const uint32_t n = GetParam();
  // Guard bytes on both sides catch a write outside the array.
  std::vector<uint8_t> storage(Bitmap::BytesFor(n) + 16, 0xA5);
  uint8_t* bits = storage.data() + 8;
  Bitmap map;
  map.Bind(bits, n);
  map.ClearAll();
  Model model{std::vector<bool>(n, false)};

  std::mt19937 rng(n * 7919u + 1);
  auto below = [&](uint32_t limit) {
    return std::uniform_int_distribution<uint32_t>(0, limit)(rng);
  };
  for (int step = 0; step < 4000; ++step) {
    uint32_t op = below(9);
    // Short runs mostly, so the map neither fills nor empties for good.
    uint32_t count = below(9) == 0 ? below(n + 2) : below(12);
    uint32_t first = below(n + 4);
    if (op <= 2) {
      bool ok = map.SetRun(first, count);
      bool in_range = uint64_t{first} + count <= n;
      ASSERT_EQ(ok, in_range);
      if (ok) {
        for (uint32_t i = first; i < first + count; ++i) model.bits[i] = true;
      }
    } else if (op <= 5) {
      bool ok = map.ClearRun(first, count);
      ASSERT_EQ(ok, uint64_t{first} + count <= n);
      if (ok) {
        for (uint32_t i = first; i < first + count; ++i) model.bits[i] = false;
      }
    } else if (op <= 7) {
      uint32_t hint = below(5) == 0 ? 0 : first;
      uint32_t expected = model.Find(count, hint);
      ASSERT_EQ(map.FindClearRunAndSet(count, hint), expected)
          << "count " << count << " hint " << hint;
      if (expected != Bitmap::kNoRun) {
        for (uint32_t i = expected; i < expected + count; ++i) model.bits[i] = true;
      }
    } else {
      ASSERT_EQ(map.FindClearRun(count, first), model.Find(count, first));
    }
    if (step % 50 == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectSameBits({bits, bits + Bitmap::BytesFor(n)}, model));
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectSameBits({bits, bits + Bitmap::BytesFor(n)}, model));
  uint32_t highest = Bitmap::kNoRun;
  uint32_t set = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (model.bits[i]) {
      highest = i;
      ++set;
    }
  }
  EXPECT_EQ(map.HighestSetBit(), highest);
  EXPECT_EQ(map.CountSet(), set);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(storage[i], 0xA5);
    EXPECT_EQ(storage[storage.size() - 1 - i], 0xA5);
  }
}

// Sizes off byte and word boundaries, and one word exactly.
INSTANTIATE_TEST_SUITE_P(Sizes, BitmapRandomTest, ::testing::Values(1u, 7u, 13u, 64u, 203u, 1000u));

TEST(BitmapTest, BitOrderIsLeastSignificantFirst) {
  std::vector<uint8_t> bytes(2, 0);
  Bitmap map;
  map.Bind(bytes.data(), 16);
  ASSERT_TRUE(map.SetRun(0, 1));
  ASSERT_TRUE(map.SetRun(9, 2));
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[1], 0x06);
}

TEST(BitmapTest, SearchWrapsToTheStartAndRunsMayCrossTheHint) {
  // 20 bits; used: 2..5 and 12..19. Free: 0,1 and 6..11.
  std::vector<uint8_t> bytes(3, 0);
  Bitmap map;
  map.Bind(bytes.data(), 20);
  map.SetRun(2, 4);
  map.SetRun(12, 8);
  EXPECT_EQ(map.FindClearRun(1, 0), 0u);  // hint 0: the lowest run
  EXPECT_EQ(map.FindClearRun(3, 0), 6u);
  EXPECT_EQ(map.FindClearRun(2, 13), 0u);  // nothing at or past 13: wrap
  EXPECT_EQ(map.FindClearRun(6, 9), 6u);   // the run starts below the hint
  EXPECT_EQ(map.FindClearRun(7, 0), Bitmap::kNoRun);
  EXPECT_EQ(map.FindClearRun(0, 0), Bitmap::kNoRun);
  EXPECT_EQ(map.FindClearRun(1, 500), 0u);  // hint past the end counts as 0
  EXPECT_EQ(map.FindClearRunAndSet(6, 11), 6u);
  EXPECT_EQ(map.FindClearRunAndSet(2, 3), 0u);
  EXPECT_EQ(map.FindClearRunAndSet(1, 0), Bitmap::kNoRun);
  EXPECT_EQ(map.CountSet(), 20u);
}

TEST(BitmapTest, FullWordsAreSkippedAcrossTheEnd) {
  // 130 bits all set but the very last.
  std::vector<uint8_t> bytes(Bitmap::BytesFor(130), 0);
  Bitmap map;
  map.Bind(bytes.data(), 130);
  map.SetRun(0, 129);
  EXPECT_EQ(map.FindClearRun(1, 5), 129u);
  EXPECT_EQ(map.FindClearRun(2, 5), Bitmap::kNoRun);
  EXPECT_EQ(map.HighestSetBit(), 128u);
  EXPECT_EQ(bytes.back(), 0x01);  // bit 128 only; 129 clear, padding clear
}

TEST(BitmapTest, EmptyMapFindsNothing) {
  Bitmap map;
  EXPECT_EQ(map.FindClearRun(1, 0), Bitmap::kNoRun);
  EXPECT_EQ(map.HighestSetBit(), Bitmap::kNoRun);
  EXPECT_FALSE(map.SetRun(0, 1));
  EXPECT_TRUE(map.SetRun(0, 0));
}

}  // namespace
}  // namespace vesk::core
