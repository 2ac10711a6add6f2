// The block length used to sign and search one region of a changed file.
#ifndef VESK_CLIENT_SYNC_DELTA_BLOCK_LENGTH_H_
#define VESK_CLIENT_SYNC_DELTA_BLOCK_LENGTH_H_

#include <cstdint>

namespace vesk::delta {

// Regions of this length and more get no block length: they are not signed
// or searched, and their bytes travel as new data.
inline constexpr int64_t kUnsearchedRegionLength = 536870912;  // 512 MiB

// The block length for a region of `region_length` bytes: grows with the
// region so that a region never needs more than 16,384 signatures. Returns
// 0 for a region that is not searched (empty, negative or 512 MiB and more).
uint32_t DeltaBlockLength(int64_t region_length);

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_BLOCK_LENGTH_H_
