#include "core/consistency_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/allocator.h"
#include "core/data_path.h"
#include "core/dir_cache.h"
#include "core/dir_records.h"
#include "core/directory.h"
#include "core/inode_ops.h"
#include "platform/debug_log.h"
#include "platform/text.h"

namespace vesk::core {
namespace {

// A bitmap of our own over a private array.
class BitSet {
 public:
  explicit BitSet(uint32_t bits) : bytes_(Bitmap::BytesFor(bits)) {
    map_.Bind(bytes_.data(), bits);
  }
  BitSet(const BitSet&) = delete;
  BitSet& operator=(const BitSet&) = delete;
  bool Test(uint32_t i) const { return map_.Test(i); }
  void Set(uint32_t i) { map_.SetRun(i, 1); }
  void Clear(uint32_t i) { map_.ClearRun(i, 1); }
  uint32_t CountSet() const { return map_.CountSet(); }
  // Sets and answers the lowest clear bit, or 0 when none is clear.
  uint32_t TakeClear() {
    const uint32_t i = map_.FindClearRunAndSet(1, 0);
    return i == Bitmap::kNoRun ? 0 : i;
  }
  const Bitmap& map() const { return map_; }

 private:
  std::vector<uint8_t> bytes_;
  Bitmap map_;
};

// What the surviving chains hold, one set per allocation map.
struct Claims {
  explicit Claims(const ContainerFigures& f)
      : inodes(f.inode_count),
        dir_ads(f.dir_block_count),
        dir_data(f.dir_block_count),
        file_ads(f.file_ad_count),
        file_data(f.file_ad_count) {
    for (uint32_t n = 0; n < kFirstUserInode; ++n) inodes.Set(n);
    dir_ads.Set(0);
    dir_data.Set(0);
    file_ads.Set(0);
    file_data.Set(0);
  }
  BitSet inodes;
  BitSet dir_ads;
  BitSet dir_data;
  BitSet file_ads;
  BitSet file_data;  // owned and borrowed blocks
};

struct ChainWalk {
  std::vector<uint32_t> entries;  // taken, in chain order
  bool sound = false;
};

// Follows r's chain from its first entry, taking each entry that `take`
// accepts, until a link of 0 or an entry `take` refuses (outside the table,
// already held: a loop or a cross-link). Sound when it took exactly
// address_count entries and ended on last_address with a link of 0.
template <typename Next, typename Take>
ChainWalk WalkChain(const InodeRecord& r, Next&& next_of, Take&& take) {
  ChainWalk w;
  bool ended = false;
  for (uint32_t at = r.first_address; at != 0;) {
    if (!take(at)) break;
    w.entries.push_back(at);
    at = next_of(at);
    ended = at == 0;
  }
  const uint32_t count = r.address_count;
  w.sound = w.entries.size() == count &&
            (count == 0 ? r.first_address == 0 : ended && w.entries.back() == r.last_address);
  return w;
}

// Makes `r`'s chain the sound prefix that `w` took.
template <typename SetNext>
void CutChain(InodeRecord* r, const ChainWalk& w, SetNext&& set_next) {
  r->address_count = static_cast<uint32_t>(w.entries.size());
  r->first_address = w.entries.empty() ? 0 : w.entries.front();
  r->last_address = w.entries.empty() ? 0 : w.entries.back();
  r->cursor = r->first_address;
  if (!w.entries.empty()) set_next(w.entries.back());
}

// An address entry of a surviving file's chain.
struct HeldEntry {
  uint32_t inode;
  uint32_t entry;
};

// Step 2 for one inode in use. False when the inode must be deleted (its
// claims have then been given back). A file's entries go to `held`; their
// data blocks are settled once every chain is known.
bool ClaimChain(Container& c, uint32_t n, InodeRecord* r, Claims& claims,
                std::vector<HeldEntry>& held, CheckReport& report) {
  const bool directory = (r->attributes & kAttributeDirectory) != 0;
  const uint64_t block_size = c.figures.file_block_size;
  const bool may_grow = (r->size + block_size - 1) / block_size > r->address_count;
  if (directory) {
    ChainWalk w = WalkChain(
        *r, [&](uint32_t at) { return c.dir_ad(at)->next; },
        [&](uint32_t at) {
          if (!c.ValidDirAd(at) || claims.dir_ads.Test(at)) return false;
          const uint32_t block = c.dir_ad(at)->data_block;
          if (!c.ValidDirData(block) || claims.dir_data.Test(block)) return false;
          claims.dir_ads.Set(at);
          claims.dir_data.Set(block);
          return true;
        });
    if (w.sound) return true;
    if (may_grow || n == kRootInode) {
      CutChain(r, w, [&](uint32_t last) { c.dir_ad(last)->next = 0; });
      r->size = uint64_t{r->address_count} * c.figures.dir_block_size;
      ++report.chains_cut;
      return true;
    }
    for (uint32_t at : w.entries) {
      claims.dir_ads.Clear(at);
      claims.dir_data.Clear(c.dir_ad(at)->data_block);
    }
    return false;
  }

  ChainWalk w = WalkChain(
      *r, [&](uint32_t at) { return c.file_ad(at)->next; },
      [&](uint32_t at) {
        if (!c.ValidFileAd(at) || claims.file_ads.Test(at)) return false;
        claims.file_ads.Set(at);
        return true;
      });
  if (!w.sound) {
    if (!may_grow) {
      for (uint32_t at : w.entries) claims.file_ads.Clear(at);
      return false;
    }
    CutChain(r, w, [&](uint32_t last) { c.file_ad(last)->next = 0; });
    ++report.chains_cut;
  }
  for (uint32_t at : w.entries) held.push_back({n, at});
  return true;
}

// Whether the entry's data block can be trusted, once every sound chain is
// known: the stored bitmap calls it in use, and exactly one entry owns it
// (a borrowing entry needs an owner). Anything else means that the entry
// or another record was damaged, and the check cannot tell which.
bool Trusted(const FileAdEntry& e, const Bitmap& stored, const std::vector<uint8_t>& owners) {
  const uint32_t block = e.data_block;
  if (!stored.Test(block)) return false;
  return (e.flags & kAdBorrowed) != 0 ? owners[block] != 0 : owners[block] == 1;
}

// Reads one data block as stored and writes it to `to`.
bool CopyDataBlock(Container& c, uint32_t from, uint32_t to) {
  const uint64_t size = c.figures.file_block_size;
  std::unique_ptr<uint8_t[]> buffer = BlockBuffer(c);
  return ReadSectors(c, from * size, size, buffer.get(), false, nullptr) == kVeskOk &&
         WriteSectors(c, to * size, size, buffer.get(), false, nullptr) == kVeskOk;
}

// Step 2b: the data blocks of the surviving files' entries. A trusted block
// is kept. A doubtful one is dropped when the server holds the block as it
// is here (it is fetched again on the next read), and kept otherwise, since
// it may hold the only copy of changes not yet sent; a kept block that
// another kept entry owns too is copied, so that no two files share it.
void SettleDataBlocks(Container& c, const std::vector<HeldEntry>& held, Claims& claims,
                      std::map<uint32_t, DamagedFile>* damaged, CheckReport& report) {
  const Bitmap& stored = c.maps[kFileDataMap].bits;  // as found: step 4 has not run
  std::vector<uint8_t> owners(c.figures.file_ad_count, 0);
  for (const HeldEntry& h : held) {
    FileAdEntry* e = c.file_ad(h.entry);
    if (e->data_block != 0 && (e->flags & kAdAllocated) == 0) e->data_block = 0;  // no data
    const uint32_t block = e->data_block;
    if (c.ValidFileData(block) && (e->flags & kAdBorrowed) == 0 && owners[block] < 2) {
      ++owners[block];
    }
  }
  std::vector<bool> kept_by_owner(c.figures.file_ad_count, false);
  std::vector<HeldEntry> to_copy;
  auto file = [&](uint32_t n) -> DamagedFile& {
    DamagedFile& f = (*damaged)[n];
    f.inode = n;
    return f;
  };
  for (const HeldEntry& h : held) {
    FileAdEntry* e = c.file_ad(h.entry);
    const uint32_t block = e->data_block;
    if (block == 0) continue;
    if (c.ValidFileData(block) && Trusted(*e, stored, owners)) {
      claims.file_data.Set(block);
      continue;
    }
    if (!c.ValidFileData(block) || Refetchable(*e)) {
      const bool lost = !Refetchable(*e);
      ForgetDataBlock(e);
      e->flags = static_cast<uint16_t>(e->flags & ~kAdDirty);
      ++report.data_blocks_dropped;
      ++(lost ? file(h.inode).blocks_lost : file(h.inode).blocks_refetched);
      continue;
    }
    ++report.doubtful_blocks_kept;
    ++file(h.inode).doubtful_blocks_kept;
    if ((e->flags & kAdBorrowed) == 0) {
      if (kept_by_owner[block]) {
        to_copy.push_back(h);
        continue;
      }
      kept_by_owner[block] = true;
    }
    claims.file_data.Set(block);
  }
  for (const HeldEntry& h : to_copy) {
    FileAdEntry* e = c.file_ad(h.entry);
    const uint32_t fresh = claims.file_data.TakeClear();
    if (fresh != 0 && CopyDataBlock(c, e->data_block, fresh)) {
      e->data_block = fresh;
      continue;
    }
    if (fresh != 0) claims.file_data.Clear(fresh);
    ForgetDataBlock(e);  // no room for a copy: better no data than another file's
    ++report.data_blocks_dropped;
    --file(h.inode).doubtful_blocks_kept;
    --report.doubtful_blocks_kept;
    ++file(h.inode).blocks_lost;
  }
}

// The name of inode `n` in directory `dir` (UTF-8), or "" when no record of
// the directory names it.
std::string NameIn(Container& c, uint32_t dir, uint32_t n) {
  const InodeRecord* r = DirectoryInode(c, dir);
  std::vector<uint32_t> blocks;
  if (r == nullptr || !DirectoryBlocks(c, *r, &blocks)) return std::string();
  const uint32_t block_size = c.figures.dir_block_size;
  for (uint32_t b : blocks) {
    const uint8_t* block = c.dir_block(b);
    for (uint32_t at = 0; at < block_size;) {
      DirEntryHeader h;
      if (ReadRecord(block, block_size, at, &h) != RecordState::kRecord) break;
      if (h.inode == n) {
        std::u16string name(h.name_length, u'\0');
        std::memcpy(name.data(), block + at + kDirEntryHeaderBytes, h.name_length * 2);
        return platform::Utf16ToUtf8(name);
      }
      at += h.record_length;
    }
  }
  return std::string();
}

// Names each damaged file in the report and on the debug output.
void ReportFiles(Container& c, std::map<uint32_t, DamagedFile>& damaged, CheckReport& report) {
  for (auto& [n, f] : damaged) {
    const InodeRecord* r = c.inode(n);
    std::memcpy(f.guid, r->guid, sizeof(f.guid));
    f.name = NameIn(c, r->parent_inode, n);
    char guid[33];
    for (int i = 0; i < 16; ++i) std::snprintf(guid + 2 * i, 3, "%02x", f.guid[i]);
    platform::DebugOutput("core",
                          "check slot %u container %u: file \"%s\" (inode %u, %s): %u blocks to "
                          "fetch again, %u doubtful blocks kept (changes not yet sent), %u blocks "
                          "lost",
                          c.slot, c.index, f.name.c_str(), n, guid, f.blocks_refetched,
                          f.doubtful_blocks_kept, f.blocks_lost);
    report.files.push_back(f);
  }
}

// Step 4 for one map: every bit that differs from the claims is set or
// cleared through the bitmap, which keeps its search bounds right.
void AlignMap(Container& c, MapIndex m, const BitSet& claimed, CheckReport& report) {
  AllocationMap& map = c.maps[m];
  std::lock_guard<std::mutex> lock(map.mutex);
  const uint32_t bits = std::min(map.bits.bit_count(), claimed.map().bit_count());
  const uint8_t* have = map.bits.bits();
  const uint8_t* want = claimed.map().bits();
  for (uint32_t byte = 0; byte < Bitmap::BytesFor(bits); ++byte) {
    if (have[byte] == want[byte]) continue;
    for (uint32_t i = byte * 8; i < bits && i < byte * 8 + 8; ++i) {
      const bool used = claimed.Test(i);
      if (used == map.bits.Test(i)) continue;
      if (used) {
        map.bits.SetRun(i, 1);
        ++report.bits_set;
      } else {
        map.bits.ClearRun(i, 1);
        ++report.bits_cleared;
      }
    }
  }
  map.exhausted = 0;
}

// The new value of a counter, counting the change.
uint32_t Counted(uint32_t stored, uint32_t value, CheckReport& report) {
  if (stored != value) ++report.counters_fixed;
  return value;
}

}  // namespace

[[nodiscard]] ResultCode CheckContainer(Container& c, CheckReport* out) {
  CheckReport report;
  const ContainerFigures& f = c.figures;
  Claims claims(f);
  std::vector<HeldEntry> held;
  std::map<uint32_t, DamagedFile> damaged;

  // Steps 1 and 2, inode by inode. The root is never deleted.
  for (uint32_t n = kRootInode; n < f.inode_count; ++n) {
    InodeRecord* r = c.inode(n);
    if (r->state == kInodeFree) continue;
    if (n != kRootInode &&
        (r->state != kInodeInUse || !ClaimChain(c, n, r, claims, held, report))) {
      if (DeleteInode(c, n) == kVeskOk) ++report.inodes_deleted;
      continue;
    }
    if (n == kRootInode) ClaimChain(c, n, r, claims, held, report);
    claims.inodes.Set(n);
  }
  SettleDataBlocks(c, held, claims, &damaged, report);

  // Step 3: names of free inodes.
  for (uint32_t n = kRootInode; n < f.inode_count; ++n) {
    InodeRecord* r = c.inode(n);
    if (r->state == kInodeFree || (r->attributes & kAttributeDirectory) == 0) continue;
    report.entries_removed += RemoveEntriesUnless(c, r, [&](uint32_t named) {
      return c.ValidInode(named) && c.inode(named)->state != kInodeFree;
    });
  }

  // Step 4: maps and counters.
  AlignMap(c, kInodeMap, claims.inodes, report);
  AlignMap(c, kDirAdMap, claims.dir_ads, report);
  AlignMap(c, kDirDataMap, claims.dir_data, report);
  AlignMap(c, kFileAdMap, claims.file_ads, report);
  AlignMap(c, kFileDataMap, claims.file_data, report);
  {
    std::lock_guard<std::mutex> lock(c.counter_mutex);
    SuperBlock* sb = c.super();
    sb->free_inodes = Counted(sb->free_inodes, f.inode_count - claims.inodes.CountSet(), report);
    const int64_t dir_ads_used = int64_t{claims.dir_ads.CountSet()} - 1;  // not entry 0
    sb->free_dir_entries =
        Counted(sb->free_dir_entries,
                SaturatingAdd(f.dir_block_count, -dir_ads_used, f.dir_block_count), report);
    const int64_t file_ads_used = int64_t{claims.file_ads.CountSet()} - 1;
    sb->free_file_blocks =
        Counted(sb->free_file_blocks,
                SaturatingAdd(sb->file_block_count, -file_ads_used, sb->file_block_count), report);
    // The highest inode in use; 2 when only the root is.
    uint32_t highest = kRootInode;
    for (uint32_t n = f.inode_count; n-- > kFirstUserInode;) {
      if (claims.inodes.Test(n)) {
        highest = n;
        break;
      }
    }
    // A fresh container counts 0 until its first inode: leave that be.
    if (!(highest == kRootInode && sb->highest_inode < kRootInode)) {
      sb->highest_inode = Counted(sb->highest_inode, highest, report);
    }
  }
  InvalidateDirectoryCache();
  c.block_index.Clear();  // chains were cut and inodes deleted behind its back
  c.dir_rooms.Clear();

  ReportFiles(c, damaged, report);
  if (report.inodes_deleted + report.chains_cut + report.data_blocks_dropped +
          report.doubtful_blocks_kept + report.entries_removed + report.bits_set +
          report.bits_cleared + report.counters_fixed !=
      0) {
    platform::DebugOutput("core",
                          "check slot %u container %u: %u inodes deleted, %u chains cut, %u "
                          "data blocks dropped, %u doubtful blocks kept, %u names removed, %u "
                          "bits set, %u bits cleared, %u counters fixed",
                          c.slot, c.index, report.inodes_deleted, report.chains_cut,
                          report.data_blocks_dropped, report.doubtful_blocks_kept,
                          report.entries_removed, report.bits_set, report.bits_cleared,
                          report.counters_fixed);
  }
  if (out != nullptr) *out = report;
  return kVeskOk;
}

}  // namespace vesk::core
