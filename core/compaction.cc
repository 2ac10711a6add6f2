/*
 * Moves file data blocks toward the start of a container's data file and can then cut the file
 * short, and counts data file blocks that no address entry uses. Defragment marks every block a
 * borrowing entry points at, then walks the entries from the top down, copying each movable block
 * into a lower free block and freeing the old one, and finally calls ShrinkDataFile.
 * FreeDataBlocksInDataFile reads only the data file length and two superblock counters, taken
 * together under counter_mutex.
 */
#include "core/compaction.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/allocator.h"
#include "core/data_path.h"

namespace vesk::core {
namespace {

// Entries 1 to 10 are never moved.
constexpr uint32_t kFirstMovableEntry = 11;

// Cuts the data file behind the first run of kShrinkRun free blocks, keeping
// every allocated block.
bool ShrinkDataFile(Container& c) {
  uint32_t run;
  uint32_t highest;
  {
    AllocationMap& map = c.maps[kFileDataMap];
    // The run and the highest set bit are read under one hold of the map mutex, so both describe
    // the same map.
    std::lock_guard<std::mutex> lock(map.mutex);
    run = map.bits.FindClearRun(kShrinkRun, 0);
    highest = map.bits.HighestSetBit();
  }
  // With no such run, or a run starting at block 0, the file is left as it is and this still
  // counts as success.
  if (run == Bitmap::kNoRun || run == 0) return true;
  // With kShrinkRun 80 and the run at block 100, 180 blocks are kept; if block 250 is allocated,
  // 251 are kept instead.
  uint64_t keep_blocks = uint64_t{run} + kShrinkRun;
  if (highest != Bitmap::kNoRun)
    keep_blocks = std::max<uint64_t>(keep_blocks, uint64_t{highest} + 1);
  const uint64_t cut = keep_blocks * c.figures.file_block_size;
  // Only ever shortens the file; a cut at or past its length does nothing.
  if (cut >= c.data.length()) return true;
  return c.data.Truncate(cut);
}

}  // namespace

[[nodiscard]] ResultCode Defragment(Container& c, bool shrink, uint64_t limit) {
  const uint32_t block_size = c.figures.file_block_size;
  const uint32_t entries = c.figures.file_ad_count;
  const Bitmap& in_use = c.maps[kFileAdMap].bits;  // stable: the exclusive lock is held

  // Indexed by data block. A block that any in-use borrowing entry points at must stay put, or the
  // borrower would be left pointing at the old place.
  std::vector<bool> borrowed(entries, false);
  for (uint32_t i = 1; i < entries; ++i) {
    const FileAdEntry* e = c.file_ad(i);
    if (in_use.Test(i) && (e->flags & kAdBorrowed) != 0 && c.ValidFileData(e->data_block)) {
      borrowed[e->data_block] = true;
    }
  }

  std::unique_ptr<uint8_t[]> scratch = BlockBuffer(c);
  ResultCode result = kVeskOk;
  uint32_t spare = 0;
  // The `i < entries` test ends the loop when entries is 0, where entries - 1 wraps round; with 11
  // or fewer entries nothing runs.
  for (uint32_t i = entries - 1; i >= kFirstMovableEntry && i < entries; --i) {
    if (!in_use.Test(i)) continue;
    FileAdEntry* e = c.file_ad(i);
    const uint32_t block = OwnDataBlock(c, i);
    if (block == 0 || (e->flags & kAdBorrowed) != 0 || borrowed[block]) continue;
    if (spare == 0) {
      spare = TakeRun(c, kFileDataMap, 1, 0);  // the lowest free block; no eviction
      if (spare == 0) break;
    }
    // A block already below the lowest free block would not move lower, so the spare is kept for
    // the next entry.
    if (block < spare) continue;
    result =
        ReadSectors(c, uint64_t{block} * block_size, block_size, scratch.get(), false, nullptr);
    if (result == kVeskOk) {
      result =
          WriteSectors(c, uint64_t{spare} * block_size, block_size, scratch.get(), false, nullptr);
    }
    // On failure the entry still points at its old block, and the unused spare is freed below.
    if (result != kVeskOk) break;
    e->data_block = spare;
    FreeFileDataBlocks(c, block, 1);
    spare = 0;
  }
  if (spare != 0) FreeFileDataBlocks(c, spare, 1);
  if (result != kVeskOk) return result;
  if (shrink && c.data.length() > limit && !ShrinkDataFile(c)) return kVeskError;
  return kVeskOk;
}

uint32_t FreeDataBlocksInDataFile(Container& c) {
  const uint64_t held = c.data.length() / c.figures.file_block_size;
  uint32_t free_blocks;
  uint32_t block_count;
  {
    std::lock_guard<std::mutex> lock(c.counter_mutex);
    free_blocks = c.super()->free_file_blocks;
    block_count = c.super()->file_block_count;
  }
  // Worked in int64_t so a negative sum clamps to 0. For example, 100 held blocks + 30 free - 120
  // counted gives 10.
  const int64_t unused = static_cast<int64_t>(held) + free_blocks - int64_t{block_count};
  return static_cast<uint32_t>(std::clamp<int64_t>(unused, 0, UINT32_MAX));
}

}  // namespace vesk::core
