/*
 * Keeps, for each large directory, a max-tree over the room in each of its blocks in chain order,
 * so an add can find the first block with room without walking every record. FirstFit builds an
 * entry when it is absent or its stamp no longer matches the inode record, evicting the least
 * recently used entry when the map is full. Changed patches one leaf after a single add or delete,
 * or appends a leaf when the chain grew, and drops the entry whenever the change is not exactly
 * that. One mutex guards the map and the use clock; the enable switch is a process-wide atomic.
 */
#include "core/dir_room_index.h"

#include <algorithm>
#include <atomic>

#include "core/container.h"
#include "core/dir_cache.h"
#include "core/dir_records.h"
#include "core/directory.h"

namespace vesk::core {
namespace {

std::atomic<bool> g_enabled{true};

}  // namespace

// A block is sound only if checked records reach exactly to block_size. An end marker stops the
// walk with sound false, and every valid record is at least a header long, so the loop always
// advances.
uint16_t BlockRoom(const uint8_t* block, uint32_t block_size, bool* sound) {
  uint32_t room = 0;
  for (uint32_t at = 0; at < block_size;) {
    DirEntryHeader h;
    if (ReadRecord(block, block_size, at, &h) != RecordState::kRecord) {
      *sound = false;
      return 0;
    }
    // An empty record offers its whole length; a used one offers only what lies past its header
    // and name.
    const uint32_t own = h.inode == 0 ? 0 : RecordBytesFor(h.name_length);
    room = std::max<uint32_t>(room, h.record_length - own);
    at += h.record_length;
  }
  *sound = true;
  // The room never exceeds one record's stored length, so it fits in 16 bits.
  return static_cast<uint16_t>(room);
}

void DirRoomIndex::SetEnabled(bool enabled) { g_enabled.store(enabled); }

DirRoomIndex::Stamp DirRoomIndex::StampOf(const InodeRecord& r) {
  // The cache epoch is part of the stamp, so every format, open, close, set-parent or check also
  // makes an index stale.
  return {r.first_address, r.last_address, r.address_count, r.change_counter,
          DirectoryCacheEpoch()};
}

// Leaves sit at [leaves, 2 * leaves) and node k has children 2k and 2k + 1. Only the path to the
// root at 1 is refreshed: with 16 leaves, position 3 updates 19, 9, 4, 2 and 1.
void DirRoomIndex::SetRoom(Directory* d, uint32_t position, uint16_t room) {
  uint32_t at = d->leaves + position;
  d->tree[at] = room;
  for (at /= 2; at >= 1; at /= 2) d->tree[at] = std::max(d->tree[2 * at], d->tree[2 * at + 1]);
}

bool DirRoomIndex::Build(const Container& c, const InodeRecord& r, Directory* d) {
  if (!DirectoryBlocks(c, r, &d->blocks)) return false;
  d->leaves = 1;
  while (d->leaves < d->blocks.size()) d->leaves *= 2;
  d->tree.assign(2 * size_t{d->leaves}, 0);
  d->where.clear();
  const uint32_t block_size = c.figures.dir_block_size;
  for (uint32_t i = 0; i < d->blocks.size(); ++i) {
    bool sound = false;
    d->tree[d->leaves + i] = BlockRoom(c.dir_block(d->blocks[i]), block_size, &sound);
    if (!sound) return false;
    // `where` maps a data block to its leaf position, so Changed can find the block it is told
    // about.
    d->where[d->blocks[i]] = i;
  }
  // Inner nodes are filled bottom-up, children before parents; slot 0 is unused.
  for (uint32_t at = d->leaves; at-- > 1;) {
    d->tree[at] = std::max(d->tree[2 * at], d->tree[2 * at + 1]);
  }
  d->stamp = StampOf(r);
  return true;
}

DirRoomIndex::Fit DirRoomIndex::FirstFit(const Container& c, uint32_t n, const InodeRecord& r,
                                         uint32_t needed, uint32_t* data_block) {
  // Directories of at most kMinIndexedBlocks blocks, and all directories while indexing is off,
  // are left to the caller's walk.
  if (!g_enabled.load(std::memory_order_relaxed) || r.address_count <= kMinIndexedBlocks) {
    return Fit::kUnknown;
  }
  MutexLock lock(mutex_);
  auto it = directories_.find(n);
  if (it == directories_.end() || !(it->second.stamp == StampOf(r))) {
    // Eviction happens only when a new directory is added; the entry with the smallest `used`
    // clock goes.
    if (it == directories_.end() && directories_.size() >= kMaxIndexedDirectories) {
      auto oldest = std::min_element(
          directories_.begin(), directories_.end(),
          [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      directories_.erase(oldest);
    }
    it = directories_.try_emplace(n).first;
    // A failed build leaves no entry, so the next add builds it again.
    if (!Build(c, r, &it->second)) {
      directories_.erase(it);
      return Fit::kUnknown;
    }
  }
  Directory& d = it->second;
  d.used = ++clock_;
  // The root holds the largest room of all blocks; below `needed` means the directory must grow.
  if (d.tree[1] < needed) return Fit::kNone;
  uint32_t at = 1;
  while (at < d.leaves) at = d.tree[2 * at] >= needed ? 2 * at : 2 * at + 1;
  *data_block = d.blocks[at - d.leaves];
  return Fit::kBlock;
}

void DirRoomIndex::Changed(const Container& c, uint32_t n, const InodeRecord& r,
                           uint32_t counter_before, uint32_t data_block, bool grown) {
  MutexLock lock(mutex_);
  auto it = directories_.find(n);
  if (it == directories_.end()) return;
  Directory& d = it->second;
  // Kept only when this change is the one change since the stamp.
  const Stamp now = StampOf(r);
  // The entry survives only when its stamp predates exactly this one change, with the same epoch
  // and chain head.
  bool kept = d.stamp.change_counter == counter_before &&
              now.change_counter == counter_before + 1 && d.stamp.epoch == now.epoch &&
              d.stamp.first == now.first;
  if (grown) {
    // Growth must have added exactly one link, whose data block is `data_block` and is not yet
    // indexed.
    kept = kept && now.count == d.stamp.count + 1 && d.blocks.size() == d.stamp.count &&
           c.ValidDirAd(now.last) && c.dir_ad(now.last)->data_block == data_block &&
           d.where.find(data_block) == d.where.end();
    if (kept) {
      d.blocks.push_back(data_block);
      d.where[data_block] = static_cast<uint32_t>(d.blocks.size() - 1);
      // Once the blocks outnumber the leaves, the leaf values are copied into a tree twice as wide
      // and every inner node is rebuilt; the new block's leaf is set below.
      if (d.blocks.size() > d.leaves) {
        // Out of leaves: lay the tree out again, twice as wide.
        const std::vector<uint16_t> rooms(d.tree.begin() + d.leaves, d.tree.end());
        d.leaves *= 2;
        d.tree.assign(2 * size_t{d.leaves}, 0);
        std::copy(rooms.begin(), rooms.end(), d.tree.begin() + d.leaves);
        for (uint32_t at = d.leaves; at-- > 1;) {
          d.tree[at] = std::max(d.tree[2 * at], d.tree[2 * at + 1]);
        }
      }
    }
  } else {
    // An add or delete within the chain must leave its last link and its length unchanged.
    kept = kept && now.last == d.stamp.last && now.count == d.stamp.count;
  }
  auto position = d.where.find(data_block);
  bool sound = false;
  // The changed block's room is measured again from its bytes. Any failed condition leaves `sound`
  // false, and the entry is dropped so it is rebuilt from scratch later.
  const uint16_t room = kept && position != d.where.end() && c.ValidDirData(data_block)
                            ? BlockRoom(c.dir_block(data_block), c.figures.dir_block_size, &sound)
                            : 0;
  if (!sound) {
    directories_.erase(it);
    return;
  }
  SetRoom(&d, position->second, room);
  d.stamp = now;
}

void DirRoomIndex::Forget(uint32_t n) {
  MutexLock lock(mutex_);
  directories_.erase(n);
}

void DirRoomIndex::Clear() {
  MutexLock lock(mutex_);
  directories_.clear();
}

}  // namespace vesk::core
