// Per-inode index of a file's address chain: file block -> address entry,
// so that a block is found without walking the chain. Kept in memory only;
// the stored records are unchanged.
//
// An index is valid for a chain whose first entry, last entry and length
// match its stamp. Every chain change the kernel makes is reported (append,
// cut, replace); a chain changed elsewhere no longer matches its stamp and
// is indexed again. Each report also moves the inode's change count, so an
// index built from a chain that changed while it was being built is never
// kept. Lookups never write the inode record.
//
// Memory is bounded: at most kMaxIndexedInodes inodes and kMaxIndexedEntries
// entries in all (one word each); the least recently used index goes first.
#ifndef VESK_CORE_BLOCK_INDEX_H_
#define VESK_CORE_BLOCK_INDEX_H_

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/records.h"
#include "util/thread_annotations.h"

namespace vesk::core {

class Container;

class BlockIndex {
 public:
  static constexpr size_t kMaxIndexedInodes = 4096;
  static constexpr size_t kMaxIndexedEntries = size_t{1} << 24;
  // Shorter chains are searched directly: the walk is as quick as a lookup.
  static constexpr uint32_t kMinIndexedChain = 8;

  // The address entry of file block `b` of `r` (a record of `c`'s inode
  // table) when the chain is indexed or can be; else 0, and the caller
  // searches the chain itself.
  uint32_t Find(const Container& c, const InodeRecord* r, uint32_t b);

  // Reports of the kernel's chain changes, made while the change is
  // exclusive. `r` is the record after the change.
  void Appended(const Container& c, const InodeRecord* r, uint32_t old_count);
  void Cut(const Container& c, const InodeRecord* r);
  void Forget(const Container& c, const InodeRecord* r);
  void Clear();

  // Inodes indexed now (for tests).
  size_t IndexedInodes() const;

 private:
  struct Stamp {
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t count = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Slot {
    Stamp stamp;
    uint64_t changes = 0;  // the inode's change count when `entries` was built
    bool built = false;
    std::atomic<uint64_t> used{0};
    std::vector<uint32_t> entries;  // entries[b]: the address entry of block b
  };

  static Stamp StampOf(const InodeRecord* r);
  // Inserts or resets the slot of `n` for `stamp`; the change count the
  // build must still find. Exclusive lock held.
  uint64_t Reserve(uint32_t n, const Stamp& stamp) REQUIRES(mutex_);
  void Store(uint32_t n, uint64_t changes, const Stamp& stamp, std::vector<uint32_t> entries);
  // Drops least recently used slots until `entries` more fit. Exclusive lock held.
  void MakeRoom(size_t entries, uint32_t keep) REQUIRES(mutex_);
  void Erase(uint32_t n) REQUIRES(mutex_);

  mutable SharedMutex mutex_;
  std::unordered_map<uint32_t, Slot> slots_ GUARDED_BY(mutex_);
  size_t total_entries_ GUARDED_BY(mutex_) = 0;
  uint64_t changes_ GUARDED_BY(mutex_) = 0;  // moves on every change
  std::atomic<uint64_t> clock_{0};
};

}  // namespace vesk::core

#endif  // VESK_CORE_BLOCK_INDEX_H_
