// The first, cheap step of a delta: which whole blocks of the new file are
// still the old file's blocks at the same place.
#ifndef VESK_CLIENT_SYNC_DELTA_EQUAL_BLOCKS_H_
#define VESK_CLIENT_SYNC_DELTA_EQUAL_BLOCKS_H_

#include <cstdint>
#include <vector>

#include "client/sync/delta/block_source.h"
#include "util/result_code.h"

namespace vesk::delta {

// Walks the blocks of `a` and `b` in step, for as many blocks as a's size
// needs and both chains hold, and counts the blocks of `a` whose bytes (up
// to a's end) are b's bytes at the same offsets. A block of `a` that reaches
// past b's end never counts. *count gets the number; `blocks`, when given,
// gets their block numbers in ascending order.
[[nodiscard]] ResultCode CountEqualBlocks(BlockSource& a, BlockSource& b,
                                          std::vector<uint64_t>* blocks, uint64_t* count);

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_EQUAL_BLOCKS_H_
