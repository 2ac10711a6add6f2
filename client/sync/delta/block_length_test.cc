/*
 * Checks DeltaBlockLength against a table of region lengths at the edges of its bands, then checks
 * that every searched region gets a nonzero block length and needs at most 16,384 blocks.
 */
#include "client/sync/delta/block_length.h"

#include <gtest/gtest.h>

namespace vesk::delta {
namespace {

struct Case {
  int64_t region;
  uint32_t block;
};

TEST(DeltaBlockLength, Table) {
  // Each band appears as its last length and its bound, so an off-by-one would show. Both 2097151
  // and 2097152 expect 512, because that band keeps the length of the band below.
  const Case kCases[] = {
      {-1, 0},
      {0, 0},
      {1, 1},
      {5, 5},
      {8, 8},
      {9, 8},
      {65535, 8},
      {65536, 16},
      {131071, 16},
      {131072, 64},
      {262143, 64},
      {262144, 128},
      {524287, 128},
      {524288, 256},
      {1048575, 256},
      {1048576, 512},
      {2097151, 512},
      {2097152, 512},
      {4194303, 512},
      {4194304, 1024},
      {8388607, 1024},
      {8388608, 2048},
      {16777215, 2048},
      {16777216, 4096},
      {33554431, 4096},
      {33554432, 8192},
      {67108863, 8192},
      {67108864, 16384},
      {134217727, 16384},
      {134217728, 32768},
      {268435455, 32768},
      {268435456, 32768},
      {536870911, 32768},
      {536870912, 0},
      {int64_t{1} << 33, 0},
      {INT64_MAX, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(DeltaBlockLength(c.region), c.block) << "region " << c.region;
  }
}

// Every searched region needs at most 16,384 signatures.
TEST(DeltaBlockLength, SignatureCountStaysBounded) {
  // Steps grow by about a quarter each time, 9 to 12 to 16, so every band is sampled without
  // trying every length.
  for (int64_t region = 9; region < kUnsearchedRegionLength; region = region * 5 / 4 + 1) {
    const uint32_t block = DeltaBlockLength(region);
    ASSERT_GT(block, 0u) << region;
    EXPECT_LE(region / block, 16384) << region;
  }
  // The last searched length is checked on its own, since the steps may skip it.
  EXPECT_LE((kUnsearchedRegionLength - 1) / DeltaBlockLength(kUnsearchedRegionLength - 1), 16384);
}

}  // namespace
}  // namespace vesk::delta
