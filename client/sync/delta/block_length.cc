#include "client/sync/delta/block_length.h"

namespace vesk::delta {
namespace {

// Each band holds the lengths below its bound and at or above the bound of
// the band before it. The steps are uneven (8 to 16 to 64, and 2-4 MiB and
// 256-512 MiB keep the length of the band below); they are kept as they are.
struct Band {
  int64_t below;
  uint32_t block_length;
};
constexpr Band kBands[] = {
    {131072, 16},
    {262144, 64},
    {524288, 128},
    {1048576, 256},
    {2097152, 512},
    {4194304, 512},
    {8388608, 1024},
    {16777216, 2048},
    {33554432, 4096},
    {67108864, 8192},
    {134217728, 16384},
    {268435456, 32768},
    {kUnsearchedRegionLength, 32768},
};

}  // namespace

uint32_t DeltaBlockLength(int64_t region_length) {
  if (region_length <= 0) return 0;
  if (region_length < 65536) return region_length <= 8 ? static_cast<uint32_t>(region_length) : 8;
  for (const Band& band : kBands) {
    if (region_length < band.below) return band.block_length;
  }
  return 0;
}

}  // namespace vesk::delta
