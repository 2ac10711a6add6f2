/*
 * Checks the rules that build 32- and 64-bit values from 15-bit draws, using scripted draws. It
 * also checks that Rand15 repeats per seed and stays within 15 bits, and that VeskRand32 and
 * VeskRand64 reach every bit they can.
 */
#include <gtest/gtest.h>

#include <vector>

#include "util/rand15.h"
#include "util/vesk_util.h"

namespace {

using vesk::util::ComposeRand32;
using vesk::util::ComposeRand64;

// Feeds fixed draws to the composing rules.
struct Draws {
  std::vector<uint32_t> values;
  size_t next = 0;
  // at() throws once the script runs out, so a rule that takes an extra draw fails the test.
  uint32_t operator()() { return values.at(next++); }
};

TEST(RandomTest, ComposeRules) {
  const struct {
    std::vector<uint32_t> draws;
    uint32_t rand32;
  } cases32[] = {
      {{0x7FFF, 0x7FFF, 0x7FFF}, 0xFFFFFFFF},
      {{1, 2, 3}, 0x40010003},
      {{0x4000, 0, 0}, 0x00000000},  // r1's top bit leaves the 32 bits
      {{0, 0, 0x1234}, 0x00001234},
  };
  for (const auto& c : cases32) {
    Draws draws{c.draws};
    // For {1, 2, 3}: (1 << 15) ^ 2 = 0x8002, shifting by 15 gives 0x40010000, and ^ 3 gives
    // 0x40010003.
    EXPECT_EQ(ComposeRand32(draws), c.rand32);
    EXPECT_EQ(draws.next, 3u);
  }
  const struct {
    std::vector<uint32_t> draws;
    uint64_t rand64;
  } cases64[] = {
      {{0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF}, 0x7FFFFFFFFFFFFFFF},
      {{0x7FFF, 0, 0, 0, 0}, 0x7000000000000000},  // only 3 bits of r1 stay
      {{0, 0, 0, 0, 1}, 1},
      {{0, 1, 0, 0, 0}, uint64_t{1} << 45},
  };
  for (const auto& c : cases64) {
    Draws draws{c.draws};
    // Only the low 18 bits of (r1 << 15) ^ r2 are kept, so r1 = 0x7FFF leaves 0x38000, which is
    // then shifted left by 45.
    EXPECT_EQ(ComposeRand64(draws), c.rand64);
    EXPECT_EQ(draws.next, 5u);
  }
}

TEST(RandomTest, DrawsAre15BitsAndSeeded) {
  vesk::util::Rand15 a(42), b(42), c(43);
  uint32_t seen = 0;
  bool differs = false;
  for (int i = 0; i < 1000; ++i) {
    uint32_t x = a.Next();
    EXPECT_LE(x, vesk::util::kRand15Max);
    EXPECT_EQ(x, b.Next());
    differs |= x != c.Next();
    seen |= x;
  }
  EXPECT_EQ(seen, vesk::util::kRand15Max);
  EXPECT_TRUE(differs);
}

TEST(RandomTest, ExportsCoverTheirRange) {
  VeskInitRand();
  uint32_t or32 = 0;
  uint64_t or64 = 0;
  for (int i = 0; i < 1000; ++i) {
    or32 |= VeskRand32();
    uint64_t v = VeskRand64();
    EXPECT_EQ(v >> 63, 0u);
    or64 |= v;
  }
  EXPECT_EQ(or32, 0xFFFFFFFFu);
  EXPECT_EQ(or64, 0x7FFFFFFFFFFFFFFFu);
}

}  // namespace
