/*
 * Counts the aligned blocks where two sources agree, leaving each comparison to the source's
 * SameBlockAs rather than reading bytes here. A failed comparison returns its code at once, with
 * *count and `blocks` holding only what was counted before it.
 */
#include "client/sync/delta/equal_blocks.h"

#include <algorithm>

namespace vesk::delta {

[[nodiscard]] ResultCode CountEqualBlocks(BlockSource& a, BlockSource& b,
                                          std::vector<uint64_t>* blocks, uint64_t* count) {
  *count = 0;
  if (blocks != nullptr) blocks->clear();
  const uint64_t a_size = a.Size();
  const uint64_t b_size = b.Size();
  // Rounding a's size up counts its short last block: with blocks of B bytes, a size of 2.5 B
  // needs 3 blocks.
  const uint64_t pairs =
      std::min({(a_size + kDeltaBlockSize - 1) / kDeltaBlockSize, a.BlockCount(), b.BlockCount()});
  for (uint64_t block = 0; block < pairs; ++block) {
    const uint64_t start = block * kDeltaBlockSize;
    const uint64_t end = std::min(start + kDeltaBlockSize, a_size);
    if (end > b_size) break;  // this block and every later one reach past b's end
    bool same = false;
    ResultCode rc = a.SameBlockAs(b, block, &same);
    if (rc != kVeskOk) return rc;
    if (!same) continue;
    ++*count;
    if (blocks != nullptr) blocks->push_back(block);
  }
  return kVeskOk;
}

}  // namespace vesk::delta
