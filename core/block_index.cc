/*
 * Caches, per inode, the address entry of each file block so that Find answers without walking the
 * chain. Find checks a built slot under the shared lock, and on a miss reserves the slot under the
 * exclusive lock, walks the chain unlocked, and hands the result to Store. Appended, Cut, Forget
 * and Clear adjust or drop slots and each moves changes_, so a walk that overlapped one of them
 * fails Store's check and is thrown away. MakeRoom evicts the slot with the lowest `used` clock
 * value when either bound is passed.
 */
#include "core/block_index.h"

#include <limits>
#include <mutex>

#include "core/container.h"

namespace vesk::core {
namespace {

// The inode number of `r` when it is a record of `c`'s inode table (never a
// copy: a copy's chain may differ from the stored one); else kNoInode.
uint32_t InodeNumberOf(const Container& c, const InodeRecord* r) {
  // Only a pointer into the table itself maps to a number: offset 3 * sizeof(InodeRecord) gives
  // inode 3, and an offset between records gives kNoInode.
  const auto* table = reinterpret_cast<const uint8_t*>(c.inode(0));
  const auto* at = reinterpret_cast<const uint8_t*>(r);
  if (table == nullptr || at < table) return kNoInode;
  const uint64_t offset = static_cast<uint64_t>(at - table);
  if (offset % sizeof(InodeRecord) != 0) return kNoInode;
  const uint64_t n = offset / sizeof(InodeRecord);
  return n < c.figures.inode_count ? static_cast<uint32_t>(n) : kNoInode;
}

bool Indexable(const InodeRecord* r) {
  return (r->attributes & kAttributeDirectory) == 0 &&
         r->address_count >= BlockIndex::kMinIndexedChain &&
         r->address_count <= BlockIndex::kMaxIndexedEntries;
}

// Appends the chain's entries from `from` (the entry of block
// entries->size()) until it holds `count`; false at a link outside the table
// or an entry that does not carry its block number.
bool WalkChain(const Container& c, uint32_t from, uint32_t count, std::vector<uint32_t>* entries) {
  uint32_t previous = entries->empty() ? 0 : entries->back();
  uint32_t at = from;
  while (entries->size() < count) {
    if (!c.ValidFileAd(at)) return false;
    const FileAdEntry* e = c.file_ad(at);
    // Each entry must carry its position as block number and link back to the entry before it (0
    // for the chain's first), so a chain that was relinked or shared fails here.
    if (e->block_number != entries->size() || e->previous != previous) return false;
    entries->push_back(at);
    previous = at;
    at = e->next;
  }
  // The walk succeeds only if the chain ends exactly after `count` entries.
  return at == 0;
}

}  // namespace

BlockIndex::Stamp BlockIndex::StampOf(const InodeRecord* r) {
  return {r->first_address, r->last_address, r->address_count};
}

uint32_t BlockIndex::Find(const Container& c, const InodeRecord* r, uint32_t b) {
  const Stamp stamp = StampOf(r);
  // A block past the chain, a directory, or a chain shorter than kMinIndexedChain gets 0, so the
  // caller walks.
  if (b >= stamp.count || !Indexable(r)) return 0;
  const uint32_t n = InodeNumberOf(c, r);
  if (n == kNoInode) return 0;
  auto valid = [&](uint32_t entry) {
    return c.ValidFileAd(entry) && c.file_ad(entry)->block_number == b;
  };
  {
    ReaderMutexLock lock(mutex_);
    auto it = slots_.find(n);
    // Both `used` and clock_ are atomic, so this bump is allowed under the shared lock.
    if (it != slots_.end() && it->second.built && it->second.stamp == stamp) {
      it->second.used.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
      const uint32_t entry = it->second.entries[b];
      // An entry whose block number no longer matches falls through to a rebuild rather than being
      // answered.
      if (valid(entry)) return entry;
    }
  }
  // Built without the lock held, so lookups of other files go on; kept only
  // if no change was reported meanwhile.
  uint64_t changes;
  {
    WriterMutexLock lock(mutex_);
    changes = Reserve(n, stamp);
  }
  std::vector<uint32_t> entries;
  entries.reserve(stamp.count);
  // The last entry is checked as well, because the walk checks only the links and the length.
  if (!WalkChain(c, stamp.first, stamp.count, &entries) || entries.back() != stamp.last) {
    WriterMutexLock lock(mutex_);
    Erase(n);
    return 0;
  }
  const uint32_t entry = entries[b];
  Store(n, changes, stamp, std::move(entries));
  return valid(entry) ? entry : 0;
}

uint64_t BlockIndex::Reserve(uint32_t n, const Stamp& stamp) {
  // A new slot may push the count past kMaxIndexedInodes; MakeRoom passes `n` as the slot to keep,
  // so the slot just made is never the one evicted.
  auto [it, inserted] = slots_.try_emplace(n);
  if (inserted) {
    MakeRoom(0, n);
    it = slots_.find(n);
  }
  Slot& slot = it->second;
  // A second lookup that arrives while the first is building gets the same change count, and
  // whichever Store comes first wins; the later one sees `built` and does nothing.
  if (!inserted && !slot.built && slot.stamp == stamp) return slot.changes;  // a build is under way
  total_entries_ -= slot.entries.size();
  slot.entries = {};
  slot.built = false;
  slot.stamp = stamp;
  slot.changes = ++changes_;
  slot.used.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return slot.changes;
}

void BlockIndex::Store(uint32_t n, uint64_t changes, const Stamp& stamp,
                       std::vector<uint32_t> entries) {
  WriterMutexLock lock(mutex_);
  auto it = slots_.find(n);
  // A report or Clear during the walk has moved the slot's change count or dropped the slot, so
  // this build is stale.
  if (it == slots_.end() || it->second.changes != changes || it->second.built ||
      !(it->second.stamp == stamp)) {
    return;
  }
  MakeRoom(entries.size(), n);
  it = slots_.find(n);
  if (it == slots_.end()) return;
  total_entries_ += entries.size();
  it->second.entries = std::move(entries);
  it->second.built = true;
}

void BlockIndex::MakeRoom(size_t entries, uint32_t keep) {
  while (slots_.size() > kMaxIndexedInodes || total_entries_ + entries > kMaxIndexedEntries) {
    auto oldest = slots_.end();
    uint64_t oldest_use = std::numeric_limits<uint64_t>::max();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      const uint64_t use = it->second.used.load(std::memory_order_relaxed);
      if (it->first != keep && use < oldest_use) {
        oldest = it;
        oldest_use = use;
      }
    }
    // When only `keep` is left, the loop stops even if the bounds are still exceeded.
    if (oldest == slots_.end()) return;
    total_entries_ -= oldest->second.entries.size();
    slots_.erase(oldest);
  }
}

void BlockIndex::Erase(uint32_t n) {
  auto it = slots_.find(n);
  if (it == slots_.end()) return;
  total_entries_ -= it->second.entries.size();
  slots_.erase(it);
}

void BlockIndex::Appended(const Container& c, const InodeRecord* r, uint32_t old_count) {
  const uint32_t n = InodeNumberOf(c, r);
  if (n == kNoInode) return;
  WriterMutexLock lock(mutex_);
  auto it = slots_.find(n);
  if (it == slots_.end()) return;
  Slot& slot = it->second;
  const Stamp stamp = StampOf(r);
  const size_t before = slot.entries.size();
  // The tail is added when the index held the whole chain before the append.
  bool kept = slot.built && before == old_count && before > 0 && Indexable(r) &&
              total_entries_ + (stamp.count - before) <= kMaxIndexedEntries &&
              WalkChain(c, c.file_ad(slot.entries.back())->next, stamp.count, &slot.entries) &&
              slot.entries.back() == stamp.last;
  if (!kept) {
    // Any entries a failed walk had already pushed are dropped together with the slot;
    // total_entries_ counted only `before`.
    total_entries_ -= before;
    slots_.erase(it);
    return;
  }
  total_entries_ += slot.entries.size() - before;
  slot.stamp = stamp;
  slot.changes = ++changes_;
}

void BlockIndex::Cut(const Container& c, const InodeRecord* r) {
  const uint32_t n = InodeNumberOf(c, r);
  if (n == kNoInode) return;
  WriterMutexLock lock(mutex_);
  auto it = slots_.find(n);
  if (it == slots_.end()) return;
  Slot& slot = it->second;
  const Stamp stamp = StampOf(r);
  const size_t before = slot.entries.size();
  // Indexable ensures stamp.count is at least 8, so stamp.count - 1 is never out of range. For
  // example, 20 entries cut by 15 keep entries[0..4] when entries[4] is the new last entry.
  const bool kept = slot.built && Indexable(r) && stamp.count <= before &&
                    slot.entries[0] == stamp.first && slot.entries[stamp.count - 1] == stamp.last;
  if (!kept) {
    total_entries_ -= before;
    slots_.erase(it);
    return;
  }
  slot.entries.resize(stamp.count);
  total_entries_ -= before - stamp.count;
  slot.stamp = stamp;
  slot.changes = ++changes_;
}

void BlockIndex::Forget(const Container& c, const InodeRecord* r) {
  const uint32_t n = InodeNumberOf(c, r);
  if (n == kNoInode) return;
  WriterMutexLock lock(mutex_);
  Erase(n);
}

void BlockIndex::Clear() {
  WriterMutexLock lock(mutex_);
  slots_.clear();
  total_entries_ = 0;
  // A build under way before Clear can then never be stored.
  ++changes_;
}

size_t BlockIndex::IndexedInodes() const {
  ReaderMutexLock lock(mutex_);
  size_t built = 0;
  // Slots that are reserved but not yet built are not counted.
  for (const auto& [n, slot] : slots_) built += slot.built ? 1 : 0;
  return built;
}

}  // namespace vesk::core
