/*
 * Keeps inode records and the address chains hung from them. A chain is doubly linked through each
 * entry's previous and next, and the record holds first_address, last_address, address_count and a
 * cursor. CreateInode, LoadInode, UnloadInode, SaveInode and DeleteInode manage the records, with
 * an atomic load count shared by readers. ExpandInode and the truncate functions grow and shrink
 * chains at the tail and report each change to the block index (Appended, Cut, Forget), which
 * FileNoToAdBlkNo asks before it walks the chain. Changes to superblock counters such as
 * highest_inode are made under counter_mutex.
 */
#include "core/inode_ops.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/allocator.h"
#include "core/chain.h"
#include "platform/clock.h"
#include "util/vesk_util.h"

namespace vesk::core {
namespace {

// The load count is changed by several threads under the shared lock. The
// field is 2-byte aligned: records are 214 bytes apart in a page-aligned view.
int16_t* LoadCountField(InodeRecord* r) {
  // Built from the byte offset so the __atomic builtins in LoadInode and UnloadInode can work on
  // the field in place inside the mapped table.
  return reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(r) +
                                    offsetof(InodeRecord, load_count));
}

uint64_t Now() { return platform::GetClock().FileTimeNow(); }

// Lowers the highest inode when `n` was the highest: to the next inode below
// it in use (state 2), or to 2. An inode above the highest (taken but never
// used, left there by an earlier lowering) changes nothing.
void LowerHighestInode(Container& c, uint32_t n) {
  // The same mutex guards the superblock counters read by ExpandInode, so highest_inode is never
  // changed concurrently with them.
  std::lock_guard<std::mutex> lock(c.counter_mutex);
  SuperBlock* sb = c.super();
  if (n != sb->highest_inode) return;
  uint32_t highest = kRootInode;
  // The test `i-- > kRootInode + 1` visits start-1 down to 3, leaving n itself out. The min keeps
  // a damaged highest_inode inside the table. Example: deleting 6 with 5 free, 4 in state 1 and 3
  // in use stops at 3. If nothing below n is in use, the highest becomes 2.
  for (uint32_t i = std::min(sb->highest_inode, c.figures.inode_count); i-- > kRootInode + 1;) {
    if (LoadInodeState(c.inode(i)) == kInodeInUse) {
      highest = i;
      break;
    }
  }
  sb->highest_inode = highest;
}

void WriteDirRecord(uint8_t* at, uint32_t inode, uint16_t record_length, const char16_t* name,
                    uint8_t name_length) {
  DirEntryHeader header{inode, record_length, name_length, 2};
  std::memcpy(at, &header, sizeof(header));
  // Names are UTF-16, two bytes per character, placed straight after the header.
  std::memcpy(at + sizeof(header), name, size_t{name_length} * 2);
}

}  // namespace

InodeRecord* AllocatedInode(Container& c, uint32_t n) {
  if (!c.ValidInode(n)) return nullptr;
  InodeRecord* r = c.inode(n);
  return r->state == kInodeFree ? nullptr : r;
}

void InitDirectoryBlock(Container& c, uint32_t n) {
  uint8_t* block = c.dir_block(n);
  std::memset(block, 0, c.figures.dir_block_size);
  // One record with inode 0 that spans the whole block marks it as empty. TruncateDirChain reads
  // exactly this first header to decide whether a block may go.
  DirEntryHeader empty{0, static_cast<uint16_t>(c.figures.dir_block_size), 0, 0};
  std::memcpy(block, &empty, sizeof(empty));
}

uint32_t CreateInode(Container& c, bool directory) {
  // Made first, so that a failure takes nothing: an inode with a zero GUID
  // would match every lookup of a zero GUID.
  Guid guid{};
  if (VeskCreateGuid(&guid) != kVeskOk) return kNoInode;
  uint32_t ad = 0;
  uint32_t block = 0;
  if (directory) {
    // The directory blocks are taken before the inode, and a directory data block is asked for
    // only once its address block was had. Each failure gives back what was already taken, in
    // reverse order.
    ad = AllocateDirAdBlock(c);
    block = ad == 0 ? 0 : AllocateDirDataBlock(c);
    if (block == 0) {
      if (ad != 0) FreeDirAdBlock(c, ad);
      return kNoInode;
    }
  }
  uint32_t n = TakeInode(c);
  if (n == 0) {
    if (directory) {
      FreeDirDataBlock(c, block);
      FreeDirAdBlock(c, ad);
    }
    return kNoInode;
  }
  InodeRecord* r = c.inode(n);
  // The block index forgets this slot's old chain while the old record is still intact, before the
  // memset clears the fields it reads.
  c.block_index.Forget(c, r);
  std::memset(r, 0, sizeof(InodeRecord));
  std::memcpy(r->guid, &guid, sizeof(guid));
  r->access_time = Now();
  // State kInodeCreated, not in use: LowerHighestInode counts only in-use inodes, and the caller
  // must set the state to kInodeInUse itself.
  r->state = kInodeCreated;
  r->key_word = VeskRand32();
  r->master_inode = kNoInode;
  r->diff_inode = kNoInode;
  r->version_chain = kNoInode;
  r->next_diff = kNoInode;
  r->inode_number = n;
  if (directory) {
    c.dir_ad(ad)->data_block = block;
    InitDirectoryBlock(c, block);
    AppendToChain<DirAdEntry>(c, r, ad);
    // The size is one directory block, for example 512.
    r->size = c.figures.dir_block_size;
  }
  return n;
}

[[nodiscard]] ResultCode LoadInode(Container& c, uint32_t n, InodeRecord** out) {
  if (out == nullptr) return kVeskError;
  *out = nullptr;
  if (!c.ValidInode(n)) return kVeskError;
  InodeRecord* r = c.inode(n);
  // A request handler may be writing the state byte (see LoadInodeState).
  if (LoadInodeState(r) == kInodeFree) return kVeskInodeInvalid;
  __atomic_fetch_add(LoadCountField(r), 1, __ATOMIC_ACQ_REL);
  *out = r;
  return kVeskOk;
}

[[nodiscard]] ResultCode UnloadInode(Container& c, uint32_t n) {
  if (!c.ValidInode(n)) return kVeskError;
  InodeRecord* r = c.inode(n);
  // A close comes while a handler of the same item may write its state.
  if (LoadInodeState(r) == kInodeFree) return kVeskInodeInvalid;
  int16_t* field = LoadCountField(r);
  int16_t count = __atomic_load_n(field, __ATOMIC_ACQUIRE);
  // On a failed exchange, `count` is reloaded with the current value and the loop retries. It
  // stops at 0, so an unload with no matching load leaves the count at 0.
  while (count > 0 && !__atomic_compare_exchange_n(field, &count, static_cast<int16_t>(count - 1),
                                                   false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  return kVeskOk;
}

[[nodiscard]] ResultCode SaveInode(Container& c, uint32_t n, const InodeRecord* record) {
  if (record == nullptr || !c.ValidInode(n)) return kVeskError;
  InodeRecord* r = c.inode(n);
  if (r->state == kInodeFree) return kVeskInodeInvalid;
  // These are read before the memmove overwrites them. The load count is restored afterwards, and
  // the three chain fields decide whether the index must drop this chain.
  const int16_t loads = r->load_count;
  const uint32_t first = r->first_address;
  const uint32_t last = r->last_address;
  const uint32_t count = r->address_count;
  std::memmove(r, record, sizeof(InodeRecord));  // `record` may be the stored one
  r->load_count = loads;
  // A save that brings another chain replaces the one indexed.
  if (r->first_address != first || r->last_address != last || r->address_count != count) {
    c.block_index.Forget(c, r);
  }
  return kVeskOk;
}

[[nodiscard]] ResultCode DeleteInode(Container& c, uint32_t n) {
  // kFirstUserInode keeps the reserved inodes, the root among them, from being deleted.
  if (n < kFirstUserInode || !c.ValidInode(n)) return kVeskError;
  InodeRecord* r = c.inode(n);
  if (r->state == kInodeFree) return kVeskInodeInvalid;
  // The inode leaves kInodeInUse before highest_inode is lowered, and the record is zeroed only
  // after the index has forgotten its chain.
  r->state = kInodeCreated;
  LowerHighestInode(c, n);
  c.block_index.Forget(c, r);
  std::memset(r, 0, sizeof(InodeRecord));
  ReleaseInode(c, n);
  return kVeskOk;
}

[[nodiscard]] ResultCode ExpandInode(Container& c, uint32_t n, int32_t count, bool with_data) {
  InodeRecord* r = AllocatedInode(c, n);
  if (r == nullptr) return kVeskInodeInvalid;
  if ((r->attributes & kAttributeDirectory) != 0) return kVeskError;
  // A count of 0 or less is a no-op, which makes the later casts to uint32_t safe.
  if (count <= 0) return kVeskOk;
  uint32_t free_blocks;
  {
    std::lock_guard<std::mutex> lock(c.counter_mutex);
    free_blocks = c.super()->free_file_blocks;
  }
  // Read under the mutex and compared once. Example: with 12 free, a count of 13 is refused and a
  // count of 12 succeeds.
  if (static_cast<uint32_t>(count) > free_blocks) return kVeskNoMoreBlocks;
  const bool empty = r->address_count == 0;
  if (!empty && !c.ValidFileAd(r->last_address)) return kVeskError;

  uint32_t remaining = static_cast<uint32_t>(count);
  uint32_t head_entry = 0;
  uint32_t head_data = 0;
  // An empty chain has no tail to use as a hint, so its head entry, and its head data block when
  // asked, are taken alone with hint 0. Example: a count of 5 then leaves 4 to take in runs.
  if (empty) {
    head_entry = AllocateFileAdBlocks(c, 1, 0);
    if (head_entry == 0) return kVeskNoMoreBlocks;
    if (with_data) {
      head_data = AllocateFileDataBlocks(c, 1, 0, n);
      if (head_data == 0) {
        FreeFileAdBlocks(c, head_entry, 1);
        return kVeskNoMoreBlocks;
      }
    }
    --remaining;
  }

  std::vector<Run> entry_runs;
  std::vector<Run> data_runs;
  uint32_t got_entries = TakeInRuns(remaining, empty ? head_entry : r->last_address, &entry_runs,
                                    [&](uint32_t size, uint32_t hint, int run) {
                                      return AllocateFileAdBlocks(c, size, hint, run);
                                    });
  // Without data, got_data equals `remaining`, so only the entries can fall short.
  uint32_t got_data = remaining;
  if (with_data) {
    got_data =
        TakeInRuns(remaining, head_data, &data_runs, [&](uint32_t size, uint32_t hint, int run) {
          return AllocateFileDataBlocks(c, size, hint, n, run);
        });
  }
  // All or nothing: every run and head block taken so far is freed before kVeskNoMoreBlocks is
  // returned, so a refused expand leaves the chain and the maps as they were.
  if (got_entries < remaining || got_data < remaining) {
    for (const Run& run : entry_runs) FreeFileAdBlocks(c, run.first, run.count);
    for (const Run& run : data_runs) FreeFileDataBlocks(c, run.first, run.count);
    if (head_entry != 0) FreeFileAdBlocks(c, head_entry, 1);
    if (head_data != 0) FreeFileDataBlocks(c, head_data, 1);
    return kVeskNoMoreBlocks;
  }

  // Link the entries in the order obtained; block numbers count up from the
  // old address count.
  auto append = [&](uint32_t entry, uint32_t data) {
    FileAdEntry* e = c.file_ad(entry);
    e->data_block = data;
    e->flags = data != 0 ? kAdAllocated : 0;
    AppendToChain<FileAdEntry>(c, r, entry);
  };
  // Saved before any append, so Appended learns where the new entries start.
  const uint32_t old_count = r->address_count;
  if (empty) append(head_entry, head_data);
  size_t data_run = 0;
  uint32_t data_offset = 0;
  for (const Run& run : entry_runs) {
    for (uint32_t i = 0; i < run.count; ++i) {
      uint32_t data = 0;
      if (with_data) {
        // Data runs are consumed independently of entry runs, because the two need not line up.
        // Example: entry runs {4, 1} with data runs {2, 3} give entries 1 and 2 the first data run
        // and entries 3, 4 and 5 the second.
        data = data_runs[data_run].first + data_offset;
        if (++data_offset == data_runs[data_run].count) {
          ++data_run;
          data_offset = 0;
        }
      }
      append(run.first + i, data);
    }
  }
  c.block_index.Appended(c, r, old_count);
  return kVeskOk;
}

[[nodiscard]] ResultCode TruncateFileChain(Container& c, InodeRecord* r, uint32_t count) {
  ResultCode result = kVeskOk;
  // The walk goes from the tail. `previous` is read before FreeFileAdBlocks zeroes the entry.
  for (uint32_t released = 0; released < count && r->address_count > 0; ++released) {
    const uint32_t entry = r->last_address;
    if (!c.ValidFileAd(entry)) {
      result = kVeskError;
      break;
    }
    FileAdEntry* e = c.file_ad(entry);
    const uint32_t previous = e->previous;
    ReleaseOwnedDataBlock(c, e);
    FreeFileAdBlocks(c, entry, 1);  // zeroes the entry
    --r->address_count;
    // A broken link sets address_count to 0, which also ends the loop, and the record is left as
    // an empty chain.
    if (r->address_count > 0 && !c.ValidFileAd(previous)) {
      result = kVeskError;  // the chain is broken: forget the rest of it
      r->address_count = 0;
    }
    r->last_address = r->address_count == 0 ? 0 : previous;
    if (r->address_count > 0) c.file_ad(previous)->next = 0;
  }
  // The cursor moves to the new tail, so it never names a freed entry.
  r->cursor = r->last_address;
  if (r->address_count == 0) r->first_address = 0;
  c.block_index.Cut(c, r);
  return result;
}

[[nodiscard]] ResultCode TruncateDirChain(Container& c, InodeRecord* r, uint32_t count) {
  // Only a truncate of the whole chain frees blocks that still hold entries. Example: the root has
  // 2 blocks; a count of 1 frees the empty second block, while 0x7FFFFFFF stops at the first,
  // which holds ".".
  const bool whole = count == r->address_count;
  ResultCode result = kVeskOk;
  for (uint32_t released = 0; released < count && r->address_count > 0; ++released) {
    const uint32_t entry = r->last_address;
    if (!c.ValidDirAd(entry)) {
      result = kVeskError;
      break;
    }
    DirAdEntry* e = c.dir_ad(entry);
    const uint32_t block = e->data_block;
    if (!whole && c.ValidDirData(block)) {
      DirEntryHeader first;
      std::memcpy(&first, c.dir_block(block), sizeof(first));
      // Stops at the first block from the tail that holds an entry; blocks already released stay
      // released.
      if (first.inode != 0) break;  // the block still holds an entry
    }
    if (c.ValidDirData(block)) FreeDirDataBlock(c, block);
    const uint32_t previous = e->previous;
    FreeDirAdBlock(c, entry);  // zeroes the entry
    --r->address_count;
    if (r->address_count > 0 && !c.ValidDirAd(previous)) {
      result = kVeskError;
      r->address_count = 0;
    }
    r->last_address = r->address_count == 0 ? 0 : previous;
    if (r->address_count > 0) c.dir_ad(previous)->next = 0;
  }
  r->cursor = r->last_address;
  if (r->address_count == 0) r->first_address = 0;
  r->write_time = Now();
  return result;
}

[[nodiscard]] ResultCode TruncateInode(Container& c, uint32_t n, int32_t count) {
  InodeRecord* r = AllocatedInode(c, n);
  if (r == nullptr) return kVeskInodeInvalid;
  if (count <= 0) return kVeskOk;
  if ((r->attributes & kAttributeDirectory) != 0) {
    return TruncateDirChain(c, r, static_cast<uint32_t>(count));
  }
  return TruncateFileChain(c, r, static_cast<uint32_t>(count));
}

uint32_t FileNoToAdBlkNo(Container& c, const InodeRecord* r, uint32_t block_number) {
  // An index answer of 0 means not indexed, and the chain is walked instead.
  const uint32_t indexed = c.block_index.Find(c, r, block_number);
  if (indexed != 0) return indexed;
  const uint32_t first = r->first_address;
  const uint32_t last = r->last_address;
  if (!c.ValidFileAd(first) || !c.ValidFileAd(last)) return 0;
  // Past the chain: a walk of a sound chain ends on its last entry.
  if (first == last || block_number >= r->address_count) return last;
  const uint32_t cursor = r->cursor;
  const bool cursor_valid = c.ValidFileAd(cursor);
  if (cursor_valid && c.file_ad(cursor)->block_number == block_number) return cursor;

  uint32_t lower = first;
  uint32_t upper = last;
  // The cursor narrows whichever bound lies on the side of the wanted number.
  if (cursor_valid && cursor != first && cursor != last) {
    const uint32_t at_cursor = c.file_ad(cursor)->block_number;
    if (at_cursor < block_number) lower = cursor;
    if (at_cursor > block_number) upper = cursor;
  }
  // Differences wrap on purpose: a number past the upper bound walks forward
  // and ends on it, one below the lower bound walks back and ends on that.
  const uint32_t above = c.file_ad(upper)->block_number - block_number;
  const uint32_t below = block_number - c.file_ad(lower)->block_number;
  uint32_t at;
  // Example: lower holds block 2, upper holds block 7, and block 5 is wanted: above is 2 and below
  // is 3, so the walk goes back from upper. A tie walks forward.
  if (above < below) {
    at = upper;
    for (uint32_t step = 0; step < r->address_count; ++step) {
      if (at == lower || c.file_ad(at)->block_number == block_number) break;
      const uint32_t previous = c.file_ad(at)->previous;
      // An invalid link ends the walk on the current entry, and every walk is bounded by
      // address_count.
      if (!c.ValidFileAd(previous)) break;
      at = previous;
    }
  } else {
    at = lower;
    for (uint32_t step = 0; step < r->address_count; ++step) {
      if (at == upper || c.file_ad(at)->block_number == block_number) break;
      const uint32_t next = c.file_ad(at)->next;
      if (!c.ValidFileAd(next)) break;
      at = next;
    }
  }
  return at;
}

[[nodiscard]] ResultCode MakeRootDirectory(Container& c, uint32_t blocks) {
  InodeRecord* r = c.inode(kRootInode);
  std::memset(r, 0, sizeof(InodeRecord));
  // The root stays in state kInodeCreated while it is built and becomes kInodeInUse only once "."
  // and ".." are written.
  r->state = kInodeCreated;
  for (uint32_t b = 0; b < blocks; ++b) {
    uint32_t ad = AllocateDirAdBlock(c);
    uint32_t block = ad == 0 ? 0 : AllocateDirDataBlock(c);
    if (block == 0) return kVeskNoMoreBlocks;
    c.dir_ad(ad)->data_block = block;
    InitDirectoryBlock(c, block);
    AppendToChain<DirAdEntry>(c, r, ad);
  }
  r->size = uint64_t{blocks} * c.figures.dir_block_size;
  r->access_time = Now();
  r->attributes = kAttributeDirectory;
  r->inode_number = kRootInode;
  r->master_inode = kNoInode;
  r->diff_inode = kNoInode;

  // "." takes the empty record that covers the first block, and ".." is
  // split off behind it; both name the root itself.
  static const char16_t kDot[] = u"..";
  const uint32_t dir_block_size = c.figures.dir_block_size;
  uint8_t* first = c.dir_block(c.dir_ad(r->first_address)->data_block);
  // A name length of 1 takes only the first character of kDot, while length 2 takes both. "." gets
  // a 10-byte record and ".." the rest of the block, for example 502 bytes of a 512-byte block.
  WriteDirRecord(first, kRootInode, 10, kDot, 1);
  WriteDirRecord(first + 10, kRootInode, static_cast<uint16_t>(dir_block_size - 10), kDot, 2);
  // Two entries and two links, both naming the root itself.
  r->entry_count = 2;
  r->link_count = 2;
  r->change_counter = 2;
  r->write_time = Now();
  r->state = kInodeInUse;
  return kVeskOk;
}

}  // namespace vesk::core
