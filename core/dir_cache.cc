#include "core/dir_cache.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dir_records.h"
#include "core/directory.h"
#include "core/inode_ops.h"
#include "platform/case_fold.h"

namespace vesk::core {
namespace {

constexpr size_t kInitialCacheBytes = 1 << 20;

std::atomic<uint64_t> g_epoch{1};

struct CacheKey {
  uint64_t epoch = 0;  // 0: nothing cached
  uint32_t slot = 0;
  uint32_t container = 0;
  uint32_t inode = 0;
  uint8_t guid[16] = {};
  uint32_t change_counter = 0;
  uint32_t address_count = 0;
  uint32_t first_address = 0;
  uint32_t last_address = 0;

  bool operator==(const CacheKey&) const = default;
};

CacheKey KeyOf(const Container& c, uint32_t n, const InodeRecord& r) {
  CacheKey key;
  key.epoch = g_epoch.load(std::memory_order_acquire);
  key.slot = c.slot;
  key.container = c.index;
  key.inode = n;
  std::memcpy(key.guid, r.guid, sizeof(key.guid));
  key.change_counter = r.change_counter;
  key.address_count = r.address_count;
  key.first_address = r.first_address;
  key.last_address = r.last_address;
  return key;
}

enum class Walk { kContinue, kStop };

// Calls visit(offset, header) for each used record from `from` on. Stops at
// the end mark; kVeskError at damage or when `from` is not a record's offset.
template <typename Visit>
[[nodiscard]] ResultCode WalkRecords(const uint8_t* data, size_t size, uint32_t block_size,
                                     size_t from, Visit&& visit);

uint64_t FoldedNameHash(std::u16string_view name) {
  uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a over the folded units
  for (char16_t unit : name) {
    hash = (hash ^ platform::FoldCase(unit)) * 0x100000001B3ull;
  }
  return hash ^ name.size();
}

std::u16string_view NameAt(const uint8_t* record, uint8_t name_length) {
  return {reinterpret_cast<const char16_t*>(record + kDirEntryHeaderBytes), name_length};
}

// Where each name of a cached directory lies, so that repeated searches of a
// large directory need not walk it. Built by the second search by name after
// a refill: a directory that changes between searches is only walked.
class NameIndex {
 public:
  void Build(const uint8_t* data, size_t size, uint32_t block_size) {
    offsets_.clear();
    stop_ = size;
    damaged_ = false;
    // One walk from the start, which stops where a search from the start
    // would stop.
    for (size_t block = 0; block < size; block += block_size) {
      for (uint32_t at = 0; at < block_size;) {
        DirEntryHeader h;
        const RecordState state = ReadRecord(data + block, block_size, at, &h);
        if (state != RecordState::kRecord) {
          stop_ = block + at;
          damaged_ = state == RecordState::kDamaged;
          return;
        }
        if (h.inode != 0) {
          offsets_.emplace(FoldedNameHash(NameAt(data + block + at, h.name_length)),
                           static_cast<uint32_t>(block + at));
        }
        at += h.record_length;
      }
    }
  }

  // The first record at or after `from` named `name`, as a walk from
  // `from` would find it: kVeskOk with *found SIZE_MAX when there is none.
  // False when the index cannot answer (a search from beyond its stop).
  bool Find(const uint8_t* data, size_t from, std::u16string_view name, ResultCode* result,
            size_t* found) const {
    if (from > stop_) return false;
    *found = SIZE_MAX;
    auto [first, last] = offsets_.equal_range(FoldedNameHash(name));
    for (auto it = first; it != last; ++it) {
      const uint32_t at = it->second;
      if (at < from || at >= *found) continue;
      DirEntryHeader h;
      std::memcpy(&h, data + at, sizeof(h));
      if (h.name_length == name.size() &&
          platform::NamesEqualIgnoringCase(NameAt(data + at, h.name_length), name)) {
        *found = at;
      }
    }
    *result = *found == SIZE_MAX && damaged_ ? kVeskError : kVeskOk;
    return true;
  }

 private:
  std::unordered_multimap<uint64_t, uint32_t> offsets_;
  size_t stop_ = 0;       // where the walk from the start ended
  bool damaged_ = false;  // it ended at damage rather than at the end mark or the end
};

// The cached data of one directory as a search sees it.
struct CachedDirectory {
  const uint8_t* data;
  size_t size;
  uint32_t block_size;
  // The name index when this is a repeated search by name, else nullptr.
  const NameIndex* index;
};

class DirectoryCache {
 public:
  DirectoryCache() : data_(kInitialCacheBytes) {}

  // Runs search(const CachedDirectory&) over the directory's data, read
  // anew when the cached copy is not that of `dir` as it is now. `by_name`
  // asks for the name index.
  template <typename Search>
  [[nodiscard]] ResultCode With(Container& c, uint32_t dir, bool by_name, Search&& search) {
    InodeRecord* r = DirectoryInode(c, dir);
    if (r == nullptr) return kVeskError;
    std::lock_guard<std::mutex> lock(mutex_);
    const CacheKey key = KeyOf(c, dir, *r);
    if (!(key == key_)) {
      key_ = CacheKey{};
      std::vector<uint32_t> blocks;
      if (!DirectoryBlocks(c, *r, &blocks)) return kVeskError;
      const size_t block_size = c.figures.dir_block_size;
      const size_t bytes = blocks.size() * block_size;
      if (bytes > data_.size()) data_.resize(bytes);
      for (size_t i = 0; i < blocks.size(); ++i) {
        std::memcpy(data_.data() + i * block_size, c.dir_block(blocks[i]), block_size);
      }
      size_ = bytes;
      key_ = key;
      searches_by_name_ = 0;
      indexed_ = false;
    }
    const uint32_t block_size = c.figures.dir_block_size;
    if (by_name && !indexed_ && ++searches_by_name_ >= 2) {
      index_.Build(data_.data(), size_, block_size);
      indexed_ = true;
    }
    return search(
        CachedDirectory{data_.data(), size_, block_size, by_name && indexed_ ? &index_ : nullptr});
  }

 private:
  std::mutex mutex_;
  std::vector<uint8_t> data_;      // guarded by mutex_
  size_t size_ = 0;                // guarded by mutex_
  CacheKey key_;                   // guarded by mutex_
  uint32_t searches_by_name_ = 0;  // since the refill; guarded by mutex_
  bool indexed_ = false;           // index_ describes data_; guarded by mutex_
  NameIndex index_;                // guarded by mutex_
};

// Made when the library loads, as the cache buffer is: a library that cannot
// have it does not load.
DirectoryCache g_cache;

// True when `from` is the offset of a record (or the end of the data):
// records are only found by walking from their block's start.
bool IsRecordOffset(const uint8_t* data, size_t size, uint32_t block_size, size_t from) {
  if (from >= size) return true;
  const size_t block_start = from - from % block_size;
  uint32_t at = 0;
  while (block_start + at < from) {
    DirEntryHeader h;
    if (ReadRecord(data + block_start, block_size, at, &h) != RecordState::kRecord) return false;
    at += h.record_length;
  }
  return block_start + at == from;
}

template <typename Visit>
[[nodiscard]] ResultCode WalkRecords(const uint8_t* data, size_t size, uint32_t block_size,
                                     size_t from, Visit&& visit) {
  if (from >= size) return kVeskOk;
  if (!IsRecordOffset(data, size, block_size, from)) return kVeskError;
  size_t block_start = from - from % block_size;
  for (uint32_t at = static_cast<uint32_t>(from - block_start); block_start < size;
       block_start += block_size, at = 0) {
    const uint8_t* block = data + block_start;
    while (at < block_size) {
      DirEntryHeader h;
      const RecordState state = ReadRecord(block, block_size, at, &h);
      if (state == RecordState::kEnd) return kVeskOk;
      if (state == RecordState::kDamaged) return kVeskError;
      if (h.inode != 0 && visit(block_start + at, h) == Walk::kStop) return kVeskOk;
      at += h.record_length;
    }
  }
  return kVeskOk;
}

[[nodiscard]] ResultCode CopyOut(const uint8_t* record, DirEntryHeader** copy) {
  *copy = CopyRecord(record);
  return *copy == nullptr ? kVeskNoMoreMemory : kVeskOk;
}

}  // namespace

void InvalidateDirectoryCache() { g_epoch.fetch_add(1, std::memory_order_acq_rel); }

uint64_t DirectoryCacheEpoch() { return g_epoch.load(std::memory_order_acquire); }

[[nodiscard]] ResultCode FindEntryByName(Container& c, uint32_t dir, uint32_t* cursor,
                                         const char16_t* name, uint32_t name_length,
                                         DirEntryHeader** copy) {
  if (copy == nullptr) return kVeskError;
  *copy = nullptr;
  if (cursor == nullptr || (name == nullptr && name_length != 0)) return kVeskError;
  const std::u16string_view wanted(name_length == 0 ? u"" : name, name_length);
  return g_cache.With(c, dir, name_length != 0, [&](const CachedDirectory& d) {
    ResultCode result = kVeskOk;
    auto take = [&](size_t at) {
      DirEntryHeader h;
      std::memcpy(&h, d.data + at, sizeof(h));
      result = CopyOut(d.data + at, copy);
      if (result == kVeskOk) *cursor = static_cast<uint32_t>(at + h.record_length);
    };
    if (d.index != nullptr) {
      if (!IsRecordOffset(d.data, d.size, d.block_size, *cursor)) return kVeskError;
      size_t found;
      ResultCode indexed;
      if (d.index->Find(d.data, *cursor, wanted, &indexed, &found)) {
        if (found != SIZE_MAX) take(found);
        return indexed != kVeskOk ? indexed : result;
      }
    }
    const ResultCode walked =
        WalkRecords(d.data, d.size, d.block_size, *cursor, [&](size_t at, const DirEntryHeader& h) {
          if (name_length != 0 &&
              (h.name_length != name_length ||
               !platform::NamesEqualIgnoringCase(NameAt(d.data + at, h.name_length), wanted))) {
            return Walk::kContinue;
          }
          take(at);
          return Walk::kStop;
        });
    return walked != kVeskOk ? walked : result;
  });
}

[[nodiscard]] ResultCode LookupEntryByInode(Container& c, uint32_t dir, uint32_t inode,
                                            DirEntryHeader** copy) {
  if (copy == nullptr) return kVeskError;
  *copy = nullptr;
  return g_cache.With(c, dir, false, [&](const CachedDirectory& d) {
    ResultCode result = kVeskOk;
    const ResultCode walked =
        WalkRecords(d.data, d.size, d.block_size, 0, [&](size_t at, const DirEntryHeader& h) {
          if (h.inode != inode) return Walk::kContinue;
          result = CopyOut(d.data + at, copy);
          return Walk::kStop;
        });
    return walked != kVeskOk ? walked : result;
  });
}

[[nodiscard]] ResultCode LookupEntryByFileId(Container& c, uint32_t dir, uint64_t file_id,
                                             DirEntryHeader** copy) {
  if (copy == nullptr) return kVeskError;
  *copy = nullptr;
  return g_cache.With(c, dir, false, [&](const CachedDirectory& d) {
    ResultCode result = kVeskOk;
    const ResultCode walked =
        WalkRecords(d.data, d.size, d.block_size, 0, [&](size_t at, const DirEntryHeader& h) {
          const InodeRecord* named = AllocatedInode(c, h.inode);
          if (named == nullptr || named->file_id != file_id) return Walk::kContinue;
          result = CopyOut(d.data + at, copy);
          return Walk::kStop;
        });
    return walked != kVeskOk ? walked : result;
  });
}

}  // namespace vesk::core
