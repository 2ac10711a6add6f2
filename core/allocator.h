// Allocation of inodes, address entries and data blocks from a container's
// five bitmaps, the superblock counters that follow them, and the eviction
// of clean file blocks when data blocks run short.
//
// Every allocation finds and sets its bits under the map's mutex, then
// adjusts the superblock counters under counter_mutex. Failure is index 0,
// which is reserved in every map. Counters saturate: they never wrap below 0
// or rise above their table's count.
#ifndef VESK_CORE_ALLOCATOR_H_
#define VESK_CORE_ALLOCATOR_H_

#include <cstdint>
#include <vector>

#include "core/container.h"
#include "util/result_code.h"

namespace vesk::core {

// value + delta, kept within [0, ceiling].
uint32_t SaturatingAdd(uint32_t value, int64_t delta, uint32_t ceiling);

// Finds and sets a run of `count` clear bits of map `m` from `hint`; 0 when
// none. With run_size >= 0 (an index of kRunSizes) a size already marked
// exhausted is not tried, and a failure marks it.
uint32_t TakeRun(Container& c, MapIndex m, uint32_t count, uint32_t hint, int run_size = -1);
// Clears bits first .. first + count - 1 of map `m` and forgets the map's
// exhausted marks. A range outside the map (or touching reserved index 0)
// changes nothing and answers false.
bool ReleaseRun(Container& c, MapIndex m, uint32_t first, uint32_t count);

// Inodes: one bit of the inode map from hint 0; highest inode and free
// inodes follow. ReleaseInode clears the bit and counts the inode free.
uint32_t TakeInode(Container& c);
void ReleaseInode(Container& c, uint32_t n);

// One directory address entry (zeroed); free directory entries -1 / +1.
uint32_t AllocateDirAdBlock(Container& c);
void FreeDirAdBlock(Container& c, uint32_t n);
// One directory data block.
uint32_t AllocateDirDataBlock(Container& c);
void FreeDirDataBlock(Container& c, uint32_t n);

// `count` file address entries from `hint` (zeroed); free file blocks -count.
uint32_t AllocateFileAdBlocks(Container& c, uint32_t count, uint32_t hint, int run_size = -1);
void FreeFileAdBlocks(Container& c, uint32_t first, uint32_t count);

// `count` data blocks from `hint`. When none is free, evicts clean blocks
// (EvictCleanBlocks) and tries once more. The caller holds the exclusive
// lock, since eviction changes other inodes' chains; `changing_inode` is the
// inode the blocks are for, which eviction leaves alone.
uint32_t AllocateFileDataBlocks(Container& c, uint32_t count, uint32_t hint,
                                uint32_t changing_inode, int run_size = -1);
// Nothing for first 0.
void FreeFileDataBlocks(Container& c, uint32_t first, uint32_t count);
// Takes its data block away from entry `e` (no block, kAdAllocated
// cleared), then frees the block when the entry owned it (allocated, not
// borrowed). In that order: a process killed in between leaves a block that
// no entry owns, which the check frees, never an entry that owns a free
// block, which the check can only doubt (and a later allocation would give
// to a second file).
void ReleaseOwnedDataBlock(Container& c, FileAdEntry* e);

// Whether the server holds the entry's block as it is here (kAdRemote and
// neither kAdDirty nor kAdChanged), so that dropping the local copy loses
// nothing: a read finds no data and the block is fetched again.
bool Refetchable(const FileAdEntry& e);
// Makes the entry's block absent: no data block, kAdAllocated cleared;
// kAdRemote stays, so the block is fetched again. The bitmap is the
// caller's business.
void ForgetDataBlock(FileAdEntry* e);

// Frees data blocks of files until `need` blocks were freed: only blocks the
// server holds (kAdRemote) that are not dirty (kAdDirty, kAdChanged), never
// a block of a directory, of a loaded inode or of `changing_inode`; inodes in
// number order, each chain from its tail. kVeskOk when `need` was reached,
// else kVeskNoMoreBlocks (what was freed stays freed). Exclusive lock held.
[[nodiscard]] ResultCode EvictCleanBlocks(Container& c, uint32_t need, uint32_t changing_inode);

struct Run {
  uint32_t first;
  uint32_t count;
};

// Takes `count` entries in runs following the run table: the first size
// tried is 2 for count < 4, 16 below 32, 128 below 256, else 1024; a size is
// used while it fits the remainder, then the next smaller one. Each run is
// asked for from the last index obtained so far (first `hint`). `take` is
// AllocateFileAdBlocks or AllocateFileDataBlocks bound to the container:
// uint32_t take(count, hint, run_size). Appends to `runs`; returns the number
// of entries obtained.
template <typename Take>
uint32_t TakeInRuns(uint32_t count, uint32_t hint, std::vector<Run>* runs, Take&& take) {
  int size_index = count < 4 ? 9 : count < 32 ? 6 : count < 256 ? 3 : 0;
  uint32_t remaining = count;
  while (remaining > 0 && size_index < kRunSizeCount) {
    const uint32_t size = kRunSizes[size_index];
    if (remaining < size) {
      ++size_index;
      continue;
    }
    uint32_t first = take(size, hint, size_index);
    if (first == 0) {
      ++size_index;
      continue;
    }
    runs->push_back({first, size});
    hint = first + size - 1;
    remaining -= size;
  }
  return count - remaining;
}

}  // namespace vesk::core

#endif  // VESK_CORE_ALLOCATOR_H_
