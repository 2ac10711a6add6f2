// Compaction of a container's data file: file data blocks are moved down
// into the lowest free blocks, and the data file may then be cut short.
#ifndef VESK_CORE_COMPACTION_H_
#define VESK_CORE_COMPACTION_H_

#include <cstdint>

#include "core/container.h"
#include "util/result_code.h"

namespace vesk::core {

// Free data blocks that must follow one another before the data file may be
// cut behind them.
inline constexpr uint32_t kShrinkRun = 80;

// Walks the file address entries from the highest down to 11 and moves each
// entry's data block into the lowest free block when that lies below it
// (copied as stored; the old block is freed only once the copy is written).
// Blocks that borrowing entries (kAdBorrowed) point at stay in place. Stops
// at the first failed read or write and answers it. Then, with `shrink` and
// a data file longer than `limit` bytes, cuts the file behind the first run
// of kShrinkRun free blocks, but never below the highest allocated block.
// Exclusive lock.
[[nodiscard]] ResultCode Defragment(Container& c, bool shrink, uint64_t limit);

// Blocks the data file already holds that no address entry uses:
// length / FB + free file blocks - file block count, or 0. Shared lock.
uint32_t FreeDataBlocksInDataFile(Container& c);

}  // namespace vesk::core

#endif  // VESK_CORE_COMPACTION_H_
