/*
 * Adds, deletes and rewrites records in a directory's chain of blocks. An add checks the caller's
 * record, asks the container's room index which block to try and falls back to walking every
 * block. It then takes an empty record whole, splits the slack off a used one, or appends a new
 * block. A delete merges the record into the one before it, or blanks it when it has none. Both
 * report the block they touched and the change counter before them to the room index. Set-parent
 * rewrites the first two records in place and moves the cache epoch instead of the counter.
 */
#include "core/directory.h"

#include <cassert>
#include <cstring>

#include "core/allocator.h"
#include "core/chain.h"
#include "core/dir_cache.h"
#include "core/dir_room_index.h"
#include "core/inode_ops.h"
#include "platform/clock.h"

namespace vesk::core {
namespace {

void WriteHeader(uint8_t* at, const DirEntryHeader& header) {
  // A used record covers its name and ends on a 2-byte boundary; anything
  // else would let the next walk read past it or misread the block.
  assert(header.inode == 0 || header.record_length >= RecordBytesFor(header.name_length));
  assert(header.record_length % 2 == 0);
  std::memcpy(at, &header, sizeof(header));
}

// A record found with room for a new one of `needed` bytes.
struct Placement {
  // This points into the container's block bytes, where the new record or the split will be
  // written.
  uint8_t* record = nullptr;
  uint32_t data_block = 0;  // the block holding `record`
  // A copy of the found record's checked header, kept so a split can rewrite it with a shorter
  // length.
  DirEntryHeader header{};
};

// Finds the first record with room for `needed` bytes, checking every
// record it passes. kVeskOk with record nullptr when no record has room.
[[nodiscard]] ResultCode FindRoom(Container& c, const std::vector<uint32_t>& blocks,
                                  uint32_t needed, Placement* out) {
  // A used record fits when its slack past its own bytes holds `needed`. A record of length 30
  // with a 3-unit name owns 14 bytes and leaves 16, enough for a 4-unit name.
  const uint32_t block_size = c.figures.dir_block_size;
  for (uint32_t data_block : blocks) {
    uint8_t* block = c.dir_block(data_block);
    for (uint32_t at = 0; at < block_size;) {
      DirEntryHeader h;
      // Any record that fails its check, an end marker included, fails the whole search rather
      // than being skipped.
      if (ReadRecord(block, block_size, at, &h) != RecordState::kRecord) return kVeskError;
      const uint32_t own = h.inode == 0 ? 0 : RecordBytesFor(h.name_length);
      if ((h.inode == 0 && h.record_length >= needed) || h.record_length >= needed + own) {
        out->record = block + at;
        out->data_block = data_block;
        out->header = h;
        return kVeskOk;
      }
      at += h.record_length;
    }
  }
  return kVeskOk;
}

// Appends one zeroed directory block to the chain of `r`, holding `entry`
// as its only record. kVeskNoMoreBlocks when either table is full.
[[nodiscard]] ResultCode GrowDirectory(Container& c, InodeRecord* r, const DirEntryHeader& entry,
                                       const char16_t* name) {
  // The link is allocated first; if the data block cannot be had, the link is freed again, and a
  // result of 0 means failure.
  const uint32_t ad = AllocateDirAdBlock(c);
  const uint32_t block = ad == 0 ? 0 : AllocateDirDataBlock(c);
  if (block == 0) {
    if (ad != 0) FreeDirAdBlock(c, ad);
    return kVeskNoMoreBlocks;
  }
  InitDirectoryBlock(c, block);
  uint8_t* data = c.dir_block(block);
  DirEntryHeader header = entry;
  // The new record spans the whole block, so it is the block's only record and its slack is the
  // rest of the block.
  header.record_length = static_cast<uint16_t>(c.figures.dir_block_size);
  WriteHeader(data, header);
  std::memcpy(data + kDirEntryHeaderBytes, name, size_t{entry.name_length} * 2);

  // The block is complete before the chain reaches it.
  c.dir_ad(ad)->data_block = block;
  AppendToChain<DirAdEntry>(c, r, ad);
  r->size += c.figures.dir_block_size;
  return kVeskOk;
}

}  // namespace

InodeRecord* DirectoryInode(Container& c, uint32_t n) {
  InodeRecord* r = AllocatedInode(c, n);
  if (r == nullptr || (r->attributes & kAttributeDirectory) == 0) return nullptr;
  return r;
}

bool DirectoryBlocks(const Container& c, const InodeRecord& r, std::vector<uint32_t>* blocks) {
  blocks->clear();
  const uint32_t count = r.address_count;
  // A count above the table size is rejected before the walk, and every link and data block is
  // validated before it is followed.
  if (count > c.figures.dir_block_count) return false;
  blocks->reserve(count);
  uint32_t at = r.first_address;
  for (uint32_t i = 0; i < count; ++i) {
    if (!c.ValidDirAd(at)) return false;
    const DirAdEntry* e = c.dir_ad(at);
    if (!c.ValidDirData(e->data_block)) return false;
    blocks->push_back(e->data_block);
    at = e->next;
  }
  return true;
}

[[nodiscard]] ResultCode AddDirectoryEntry(Container& c, uint32_t dir,
                                           const DirEntryHeader* entry) {
  if (entry == nullptr) return kVeskError;
  DirEntryHeader header;
  std::memcpy(&header, entry, sizeof(header));
  // An inode of 0 would read as an empty record, and a name above kMaxNameUnits would not fit a
  // record.
  if (header.inode == 0 || header.name_length == 0 || header.name_length > kMaxNameUnits) {
    return kVeskError;
  }
  if (header.type != kDirEntryTypeFile && header.type != kDirEntryTypeDirectory) {
    return kVeskError;
  }
  const uint32_t needed = RecordBytesFor(header.name_length);
  if (needed > c.figures.dir_block_size) return kVeskError;
  // This length is provisional; placement replaces it with the length of the space it takes.
  header.record_length = static_cast<uint16_t>(needed);
  // The name is copied out first: the caller's block may be a record of this
  // very directory.
  char16_t name[kMaxNameUnits];
  std::memcpy(name, reinterpret_cast<const uint8_t*>(entry) + kDirEntryHeaderBytes,
              size_t{header.name_length} * 2);

  InodeRecord* r = DirectoryInode(c, dir);
  if (r == nullptr) return kVeskError;
  // A large directory's room index names the block a walk would stop in.
  Placement room;
  uint32_t fit_block = 0;
  const DirRoomIndex::Fit fit = c.dir_rooms.FirstFit(c, dir, *r, needed, &fit_block);
  // kNone goes straight to growing with no walk. kBlock searches only the named block, and if that
  // block has no room the index is dropped and the full walk decides.
  bool placed = fit == DirRoomIndex::Fit::kNone;
  if (fit == DirRoomIndex::Fit::kBlock) {
    placed = FindRoom(c, {fit_block}, needed, &room) == kVeskOk && room.record != nullptr;
    if (!placed) c.dir_rooms.Forget(dir);
  }
  if (!placed) {
    std::vector<uint32_t> blocks;
    if (!DirectoryBlocks(c, *r, &blocks)) return kVeskError;
    if (FindRoom(c, blocks, needed, &room) != kVeskOk) return kVeskError;
  }
  const uint32_t counter_before = r->change_counter;

  ResultCode result = kVeskOk;
  if (room.record == nullptr) {
    result = GrowDirectory(c, r, header, name);
  } else {
    uint8_t* target = room.record;
    if (room.header.inode == 0) {
      // The empty record is taken with its whole length, so the block stays covered without any
      // gap.
      header.record_length = room.header.record_length;  // takes the empty record whole
    } else {
      // The split leaves the old record its own bytes and puts the new one right after them with
      // the rest. A length-30 record with a 3-unit name keeps 14 bytes, and the new record starts
      // at +14 with length 16.
      const uint16_t own = static_cast<uint16_t>(RecordBytesFor(room.header.name_length));
      header.record_length = static_cast<uint16_t>(room.header.record_length - own);
      target = room.record + own;
    }
    // The name goes in before the header that makes the record visible as used.
    std::memcpy(target + kDirEntryHeaderBytes, name, size_t{header.name_length} * 2);
    WriteHeader(target, header);
    if (target != room.record) {
      room.header.record_length = static_cast<uint16_t>(RecordBytesFor(room.header.name_length));
      WriteHeader(room.record, room.header);
    }
  }
  if (result == kVeskOk) {
    ++r->entry_count;
    ++r->link_count;
    r->write_time = platform::GetClock().FileTimeNow();
  }
  // The counter moves once for every add that reaches placement, whether or not growing succeeded.
  ++r->change_counter;
  if (result == kVeskOk) {
    const bool grown = room.record == nullptr;
    // After growth, the chain's last link holds the new block.
    const uint32_t block = grown ? c.dir_ad(r->last_address)->data_block : room.data_block;
    c.dir_rooms.Changed(c, dir, *r, counter_before, block, grown);
  }
  return result;
}

void RemoveRecordAt(InodeRecord* r, uint8_t* block, uint32_t at, uint32_t previous) {
  DirEntryHeader h;
  std::memcpy(&h, block + at, sizeof(h));
  // A record first in its block has no predecessor to absorb it. It becomes an empty record of the
  // same length, and its first name unit is zeroed when there is room for it.
  if (at == 0 || previous == UINT32_MAX) {
    h.inode = 0;
    h.name_length = 0;
    WriteHeader(block + at, h);
    if (h.record_length >= kDirEntryHeaderBytes + 2) {
      std::memset(block + at + kDirEntryHeaderBytes, 0, 2);
    }
  } else {
    DirEntryHeader before;
    std::memcpy(&before, block + previous, sizeof(before));
    // Otherwise the previous record takes over its bytes: lengths 20 and 16 become one record of
    // 36.
    before.record_length = static_cast<uint16_t>(before.record_length + h.record_length);
    WriteHeader(block + previous, before);
  }
  if (r->entry_count > 0) --r->entry_count;
  if (r->link_count > 0) --r->link_count;
  ++r->change_counter;
}

[[nodiscard]] ResultCode DeleteDirectoryEntry(Container& c, uint32_t dir, uint32_t inode) {
  if (inode == 0) return kVeskError;
  InodeRecord* r = DirectoryInode(c, dir);
  if (r == nullptr) return kVeskError;
  std::vector<uint32_t> blocks;
  if (!DirectoryBlocks(c, *r, &blocks)) return kVeskError;
  const uint32_t block_size = c.figures.dir_block_size;
  for (uint32_t data_block : blocks) {
    uint8_t* block = c.dir_block(data_block);
    // UINT32_MAX marks that no record has been passed yet in this block.
    uint32_t previous = UINT32_MAX;
    for (uint32_t at = 0; at < block_size;) {
      DirEntryHeader h;
      if (ReadRecord(block, block_size, at, &h) != RecordState::kRecord) return kVeskError;
      if (h.inode == inode) {
        const uint32_t counter_before = r->change_counter;
        // Only the first record naming `inode` is removed, and the room index learns about the one
        // block that changed.
        RemoveRecordAt(r, block, at, previous);
        c.dir_rooms.Changed(c, dir, *r, counter_before, data_block, false);
        return kVeskOk;
      }
      previous = at;
      at += h.record_length;
    }
  }
  return kVeskError;
}

[[nodiscard]] ResultCode SetParentDirectory(Container& c, uint32_t dir, uint32_t parent) {
  InodeRecord* r = DirectoryInode(c, dir);
  if (r == nullptr || r->address_count == 0 || !c.ValidDirAd(r->first_address)) {
    return kVeskError;
  }
  const uint32_t data_block = c.dir_ad(r->first_address)->data_block;
  if (!c.ValidDirData(data_block)) return kVeskError;
  uint8_t* block = c.dir_block(data_block);
  const uint32_t block_size = c.figures.dir_block_size;
  DirEntryHeader dot;
  DirEntryHeader dot_dot;
  // The first two records of the first block are rewritten as '.' and '..'; the second one starts
  // where the first one's length ends.
  if (ReadRecord(block, block_size, 0, &dot) != RecordState::kRecord ||
      ReadRecord(block, block_size, dot.record_length, &dot_dot) != RecordState::kRecord) {
    return kVeskError;
  }
  dot.inode = dir;
  dot_dot.inode = parent;
  // Only the inode fields change; lengths and names stay as they were.
  WriteHeader(block, dot);
  WriteHeader(block + dot.record_length, dot_dot);
  // The change counter does not move, so cached copies must be dropped.
  InvalidateDirectoryCache();
  return kVeskOk;
}

}  // namespace vesk::core
