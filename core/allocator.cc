/*
 * Takes and returns runs of bits in a container's allocation maps and keeps the superblock's free
 * counters in step with them. Each typed allocator gets its bits through TakeRun or ReleaseRun
 * under the map's mutex, which is released again before counter_mutex is taken for the counters,
 * so the two are never held together here. Address entries are zeroed both when taken and when
 * freed; data blocks are not zeroed, and their allocation moves no counter. When the data map has
 * no room, AllocateFileDataBlocks evicts clean, refetchable blocks of closed files and tries once
 * more.
 */
#include "core/allocator.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace vesk::core {

// Widening to int64 first keeps the sum from wrapping: value 0 and delta -1 give -1, clamped to 0;
// value 10, delta +5 and ceiling 12 give 12.
uint32_t SaturatingAdd(uint32_t value, int64_t delta, uint32_t ceiling) {
  int64_t sum = int64_t{value} + delta;
  return static_cast<uint32_t>(std::clamp<int64_t>(sum, 0, ceiling));
}

uint32_t TakeRun(Container& c, MapIndex m, uint32_t count, uint32_t hint, int run_size) {
  AllocationMap& map = c.maps[m];
  std::lock_guard<std::mutex> lock(map.mutex);
  // mark is this run size's bit (run_size 3 gives 0x0008); with run_size -1 it is 0, so nothing is
  // ever skipped and a failure marks nothing.
  const uint16_t mark = run_size >= 0 ? static_cast<uint16_t>(1u << run_size) : 0;
  if ((map.exhausted & mark) != 0) return 0;
  uint32_t first = map.bits.FindClearRunAndSet(count, hint);
  if (first == Bitmap::kNoRun) {
    map.exhausted |= mark;
    return 0;
  }
  return first;
}

bool ReleaseRun(Container& c, MapIndex m, uint32_t first, uint32_t count) {
  if (first == 0 || count == 0) return false;
  AllocationMap& map = c.maps[m];
  std::lock_guard<std::mutex> lock(map.mutex);
  if (!map.bits.ClearRun(first, count)) return false;
  map.exhausted = 0;  // the freed bits may complete runs of any size
  return true;
}

uint32_t TakeInode(Container& c) {
  // Hint 0 makes the bitmap search from its low-water mark.
  uint32_t n = TakeRun(c, kInodeMap, 1, 0);
  if (n == 0) return 0;
  std::lock_guard<std::mutex> lock(c.counter_mutex);
  SuperBlock* sb = c.super();
  // highest_inode only grows; ReleaseInode leaves it as it is, so eviction may scan slots that are
  // free again and skips them.
  sb->highest_inode = std::max(sb->highest_inode, n);
  sb->free_inodes = SaturatingAdd(sb->free_inodes, -1, c.figures.inode_count);
  return n;
}

void ReleaseInode(Container& c, uint32_t n) {
  if (!ReleaseRun(c, kInodeMap, n, 1)) return;
  std::lock_guard<std::mutex> lock(c.counter_mutex);
  SuperBlock* sb = c.super();
  sb->free_inodes = SaturatingAdd(sb->free_inodes, 1, c.figures.inode_count);
}

uint32_t AllocateDirAdBlock(Container& c) {
  uint32_t n = TakeRun(c, kDirAdMap, 1, 0);
  if (n == 0) return 0;
  // The bit is already set, so no other thread can get this index while it is zeroed outside the
  // map lock.
  std::memset(c.dir_ad(n), 0, sizeof(DirAdEntry));
  std::lock_guard<std::mutex> lock(c.counter_mutex);
  SuperBlock* sb = c.super();
  sb->free_dir_entries = SaturatingAdd(sb->free_dir_entries, -1, c.figures.dir_block_count);
  return n;
}

void FreeDirAdBlock(Container& c, uint32_t n) {
  if (!ReleaseRun(c, kDirAdMap, n, 1)) return;
  std::memset(c.dir_ad(n), 0, sizeof(DirAdEntry));
  std::lock_guard<std::mutex> lock(c.counter_mutex);
  SuperBlock* sb = c.super();
  sb->free_dir_entries = SaturatingAdd(sb->free_dir_entries, 1, c.figures.dir_block_count);
}

uint32_t AllocateDirDataBlock(Container& c) { return TakeRun(c, kDirDataMap, 1, 0); }

void FreeDirDataBlock(Container& c, uint32_t n) { ReleaseRun(c, kDirDataMap, n, 1); }

uint32_t AllocateFileAdBlocks(Container& c, uint32_t count, uint32_t hint, int run_size) {
  uint32_t first = TakeRun(c, kFileAdMap, count, hint, run_size);
  if (first == 0) return 0;
  // Widening to size_t keeps count times the entry size from overflowing 32 bits.
  std::memset(c.file_ad(first), 0, size_t{count} * sizeof(FileAdEntry));
  std::lock_guard<std::mutex> lock(c.counter_mutex);
  SuperBlock* sb = c.super();
  // The free file block count drops by the number of address entries taken and is written through
  // StoreFreeFileBlocks.
  StoreFreeFileBlocks(
      sb, SaturatingAdd(sb->free_file_blocks, -int64_t{count}, c.figures.file_block_count));
  return first;
}

void FreeFileAdBlocks(Container& c, uint32_t first, uint32_t count) {
  if (!ReleaseRun(c, kFileAdMap, first, count)) return;
  std::memset(c.file_ad(first), 0, size_t{count} * sizeof(FileAdEntry));
  std::lock_guard<std::mutex> lock(c.counter_mutex);
  SuperBlock* sb = c.super();
  StoreFreeFileBlocks(sb, SaturatingAdd(sb->free_file_blocks, count, c.figures.file_block_count));
}

uint32_t AllocateFileDataBlocks(Container& c, uint32_t count, uint32_t hint,
                                uint32_t changing_inode, int run_size) {
  {
    AllocationMap& map = c.maps[kFileDataMap];
    std::lock_guard<std::mutex> lock(map.mutex);
    // The first attempt is written out instead of calling TakeRun, so a miss does not mark the
    // size exhausted before eviction has had its chance.
    if (run_size >= 0 && (map.exhausted & (1u << run_size)) != 0) return 0;
    uint32_t first = map.bits.FindClearRunAndSet(count, hint);
    if (first != Bitmap::kNoRun) return first;
  }
  // After a successful eviction, TakeRun retries from the same hint and may still fail (and mark
  // the size) when the freed blocks do not form a run of `count`.
  if (EvictCleanBlocks(c, count, changing_inode) == kVeskOk) {
    uint32_t first = TakeRun(c, kFileDataMap, count, hint, run_size);
    if (first != 0) return first;
  } else if (run_size >= 0) {
    AllocationMap& map = c.maps[kFileDataMap];
    std::lock_guard<std::mutex> lock(map.mutex);
    map.exhausted |= static_cast<uint16_t>(1u << run_size);
  }
  return 0;
}

void FreeFileDataBlocks(Container& c, uint32_t first, uint32_t count) {
  if (first == 0) return;
  ReleaseRun(c, kFileDataMap, first, count);
}

void ReleaseOwnedDataBlock(Container& c, FileAdEntry* e) {
  // Owned only when kAdAllocated is set and kAdBorrowed is not; a borrowed block is forgotten by
  // the entry but left set in the map.
  const bool owned = (e->flags & (kAdAllocated | kAdBorrowed)) == kAdAllocated;
  const uint32_t block = e->data_block;
  ForgetDataBlock(e);
  // The entry's stores reach the shared mapping before the bitmap's.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (owned) FreeFileDataBlocks(c, block, 1);
}

bool Refetchable(const FileAdEntry& e) {
  return (e.flags & kAdRemote) != 0 && (e.flags & (kAdDirty | kAdChanged)) == 0;
}

void ForgetDataBlock(FileAdEntry* e) {
  e->data_block = 0;
  e->flags = static_cast<uint16_t>(e->flags & ~kAdAllocated);
}

namespace {

// Whether eviction may drop the data block of this entry.
bool Evictable(const FileAdEntry& e) {
  return Refetchable(e) && (e.flags & kAdAllocated) != 0 && e.data_block != 0;
}

int16_t LoadCount(const InodeRecord* r) {
  // 2-byte aligned: records are 214 bytes apart from a page-aligned view.
  const auto* field = reinterpret_cast<const int16_t*>(reinterpret_cast<const uint8_t*>(r) +
                                                       offsetof(InodeRecord, load_count));
  // A nonzero count skips the inode in EvictCleanBlocks.
  return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

}  // namespace

[[nodiscard]] ResultCode EvictCleanBlocks(Container& c, uint32_t need, uint32_t changing_inode) {
  uint32_t freed = 0;
  uint32_t highest;
  {
    std::lock_guard<std::mutex> lock(c.counter_mutex);
    highest = c.super()->highest_inode;
  }
  // The scan ends at the lower of the highest inode used and the table's last index: highest 900
  // with 500 inodes gives 499.
  const uint32_t last_inode = std::min<uint64_t>(highest, uint64_t{c.figures.inode_count} - 1);
  for (uint32_t n = kFirstUserInode; n <= last_inode && freed < need; ++n) {
    if (n == changing_inode) continue;
    InodeRecord* r = c.inode(n);
    if (r->state == kInodeFree || (r->attributes & kAttributeDirectory) != 0) continue;
    if (LoadCount(r) > 0) continue;  // open: its blocks may be in use right now
    // From the tail toward the head; the walk is bounded by the entry count
    // and stops at the first link outside the table.
    uint32_t entry = r->last_address;
    for (uint32_t step = 0; step < r->address_count && freed < need; ++step) {
      if (!c.ValidFileAd(entry)) break;
      FileAdEntry* e = c.file_ad(entry);
      if (Evictable(*e)) {
        // A borrowed block is only forgotten, not released; freed counts only bits that were
        // actually cleared, so a failed ReleaseRun still forgets the block without counting toward
        // need.
        if ((e->flags & kAdBorrowed) == 0 && ReleaseRun(c, kFileDataMap, e->data_block, 1)) {
          ++freed;
        }
        ForgetDataBlock(e);
      }
      // Steps toward the head; the count bound still ends the walk if the links form a loop.
      entry = e->previous;
    }
  }
  // Partial work stays: need 4 with 3 freed returns kVeskNoMoreBlocks with those 3 blocks left
  // free.
  return freed >= need ? kVeskOk : kVeskNoMoreBlocks;
}

}  // namespace vesk::core
