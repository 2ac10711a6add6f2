/*
 * Builds, refreshes and undoes diff inodes: a master file of container 0 is copied, as stored,
 * into an inode of container 1, after which the master's entries give up their own data blocks and
 * carry kAdInDiff, so reads fall through to the diff. The same copy step also copies and moves
 * whole inodes between containers, and further functions compare inodes or blocks byte for byte.
 * CopyBlock is the shared step: LocateBlock finds the source block (own or diff), ReadSectors
 * pulls it without deciphering, and it lands in the target entry's own data block, allocated when
 * missing. Dirty marks are counted during each chain walk and settled in the superblock once with
 * AdjustDirtyCount.
 */
#include "core/diff_inode.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>

#include "core/allocator.h"
#include "core/data_path.h"
#include "core/diff_link.h"
#include "core/inode_ops.h"

namespace vesk::core {
namespace {

// The compare functions work through a block in stack pieces of this size, so a 262144-byte block
// takes 64 rounds.
constexpr uint32_t kComparePiece = 4096;
// Set on the diff's flag word and cleared on the master's once the master's blocks are handed
// over.
constexpr uint32_t kFlagWordModified = 0x8;

// A null record answers false, so results of AllocatedInode can be passed straight in and a
// missing inode counts as not a file.
bool IsFile(const InodeRecord* r) {
  return r != nullptr && (r->attributes & kAttributeDirectory) == 0;
}

// Copies file block `b` of S (its own data or its diff's) into the entry of
// T for the same block, as stored. T's entry gets a data block when it has
// none; if the write then fails, that block is freed again.
[[nodiscard]] ResultCode CopyBlock(Container& sc, InodeRecord* s, const DiffView& s_diff,
                                   uint32_t b, Container& tc, uint32_t t, InodeRecord* tr,
                                   uint8_t* scratch, bool mark_dirty, int64_t* dirty_marked) {
  const uint32_t block_size = sc.figures.file_block_size;
  BlockSource from;
  ResultCode rc = LocateBlock(sc, s, s_diff, b, &from);
  if (rc != kVeskOk) return rc;
  // Read whole and without deciphering, so the cipher text moves unchanged and the target needs no
  // cipher handle.
  rc = ReadSectors(*from.container, uint64_t{from.data_block} * block_size, block_size, scratch,
                   false, nullptr);
  if (rc != kVeskOk) return rc;
  const uint32_t entry = FindBlockEntry(tc, tr, b);
  // The target chain must already hold an entry for `b`; CopyPinned and UpdateDiffInode expand it
  // first.
  if (entry == 0) return kVeskBlockInvalid;
  FileAdEntry* e = tc.file_ad(entry);
  uint32_t target = OwnDataBlock(tc, entry);
  const bool fresh = target == 0;
  if (fresh) {
    target = AllocateFileDataBlocks(tc, 1, 0, t);
    // AllocateFileDataBlocks answers 0 when no block is free; the entry is untouched at that
    // point.
    if (target == 0) return kVeskNoMoreBlocks;
  }
  rc = WriteSectors(tc, uint64_t{target} * block_size, block_size, scratch, false, nullptr);
  if (rc != kVeskOk) {
    // Only a block taken here is freed, so a failed write neither leaks it nor frees a block the
    // entry already owned.
    if (fresh) FreeFileDataBlocks(tc, target, 1);
    return rc;
  }
  uint16_t flags = e->flags;
  // The new block is recorded in the entry only after its bytes are written, so a failure leaves
  // the entry as it was.
  if (fresh) {
    e->data_block = target;
    flags = static_cast<uint16_t>((flags | kAdAllocated) & ~kAdBorrowed);
  }
  // Only entries that become dirty here are counted, so the superblock count is not raised twice
  // for one block; the caller applies the sum.
  if (mark_dirty && (flags & kAdDirty) == 0) {
    flags |= kAdDirty;
    ++*dirty_marked;
  }
  // The entry now holds its own copy, so it no longer lives in a diff or counts as sent, and its
  // write mark starts over.
  e->flags = static_cast<uint16_t>(flags & ~(kAdRemote | kAdInDiff));
  e->write_mark = 0;
  return kVeskOk;
}

// Drops the master entry's data block and marks it as living in the diff.
// Answers 1 when the entry was dirty.
int HandToDiff(Container& mc, FileAdEntry* e) {
  // The entry stops being dirty, so the caller lowers the superblock's dirty count by what this
  // answers.
  const int was_dirty = (e->flags & kAdDirty) != 0 ? 1 : 0;
  e->flags = static_cast<uint16_t>((e->flags & ~kAdDirty) | kAdInDiff);
  ReleaseOwnedDataBlock(mc, e);
  return was_dirty;
}

// Drops every data block of M's chain and marks each entry as in the diff.
void HandAllToDiff(Container& mc, InodeRecord* m) {
  // Dirty marks are summed over the walk and taken off the superblock in one step.
  int64_t dirty = 0;
  ForEachChainEntry(mc, m, [&](uint32_t, FileAdEntry* e) {
    dirty += HandToDiff(mc, e);
    return true;
  });
  AdjustDirtyCount(mc, -dirty);
}

[[nodiscard]] ResultCode CheckPair(Container& sc, uint32_t s, Container& tc, uint32_t t,
                                   InodeRecord** sr, InodeRecord** tr) {
  *sr = AllocatedInode(sc, s);
  *tr = AllocatedInode(tc, t);
  if (*sr == nullptr || *tr == nullptr) return kVeskInodeInvalid;
  // Directories, and an inode copied onto itself, are refused.
  if (!IsFile(*sr) || !IsFile(*tr) || (&sc == &tc && s == t)) return kVeskError;
  // CopyBlock moves one whole block through a scratch buffer sized by the source, so both block
  // sizes must match.
  if (sc.figures.file_block_size != tc.figures.file_block_size) return kVeskError;
  return kVeskOk;
}

// Reads up to `length` bytes of an inode as stored; false when it fails.
bool ReadStored(Container& c, InodeRecord* r, uint64_t offset, uint32_t length, uint8_t* out,
                uint32_t* done) {
  return ReadInodeData(c, r, offset, length, out, false, nullptr, done) == kVeskOk;
}

// CopyInode once S is loaded.
[[nodiscard]] ResultCode CopyPinned(Container& sc, InodeRecord* sr, Container& tc, uint32_t t,
                                    InodeRecord* tr) {
  ResultCode rc = kVeskOk;
  // The bytes are copied as stored, so T takes S's key_word with them.
  tr->key_word = sr->key_word;
  // T is grown to S's address count but never shrunk; T's surplus entries are left as they are.
  if (tr->address_count < sr->address_count) {
    rc = ExpandInode(tc, t, static_cast<int32_t>(sr->address_count - tr->address_count), true);
    if (rc != kVeskOk) return rc;
  }
  const uint64_t block_size = sc.figures.file_block_size;
  DiffView s_diff(sc, sr);
  std::unique_ptr<uint8_t[]> scratch = BlockBuffer(sc);
  int64_t dirty = 0;
  // Blocks wholly past the size are skipped: with 262144-byte blocks and a size of 524289, blocks
  // 0, 1 and 2 are copied and a fourth entry is not.
  for (uint32_t b = 0; b < sr->address_count && b * block_size < sr->size; ++b) {
    rc = CopyBlock(sc, sr, s_diff, b, tc, t, tr, scratch.get(), true, &dirty);
    if (rc != kVeskOk) break;
  }
  // Applied even on failure, since blocks copied before it stay marked dirty in T.
  AdjustDirtyCount(tc, dirty);
  if (rc != kVeskOk) return rc;
  // T's size follows S's only after every block was copied.
  tr->size = sr->size;
  return kVeskOk;
}

}  // namespace

[[nodiscard]] ResultCode LinkInodes(Container& master_c, uint32_t master, Container& diff_c,
                                    uint32_t diff) {
  InodeRecord* m = AllocatedInode(master_c, master);
  InodeRecord* d = AllocatedInode(diff_c, diff);
  if (m == nullptr || d == nullptr) return kVeskInodeInvalid;
  // Both directions are stored: the master names the diff, and the diff keeps the master's number
  // and guid.
  StoreDiffLink(master_c, m, diff);
  d->master_inode = master;
  std::memcpy(d->master_guid, m->guid, sizeof(d->master_guid));
  return kVeskOk;
}

[[nodiscard]] ResultCode CopyInode(Container& sc, uint32_t s, Container& tc, uint32_t t) {
  InodeRecord* sr;
  InodeRecord* tr;
  ResultCode rc = CheckPair(sc, s, tc, t, &sr, &tr);
  if (rc != kVeskOk) return rc;
  // Loaded, S keeps its blocks while T's allocations may evict clean ones.
  InodeRecord* pinned = nullptr;
  // Loading pins S for the copy; each successful load is matched by the unload below.
  if (LoadInode(sc, s, &pinned) != kVeskOk) return kVeskInodeInvalid;
  rc = CopyPinned(sc, sr, tc, t, tr);
  [[maybe_unused]] const ResultCode unloaded = UnloadInode(sc, s);
  assert(unloaded == kVeskOk);  // loaded above and held under the same lock
  return rc;
}

[[nodiscard]] ResultCode MoveInode(Container& sc, uint32_t s, Container& tc, uint32_t t) {
  ResultCode rc = CopyInode(sc, s, tc, t);
  if (rc != kVeskOk) return rc;
  InodeRecord* sr = AllocatedInode(sc, s);
  // The whole source chain is released once the copy succeeded; the source's size field is not
  // changed here.
  return TruncateFileChain(sc, sr, sr->address_count);
}

[[nodiscard]] ResultCode BuildDiffInode(Container& mc, uint32_t m, Container& dc, uint32_t d) {
  // A master must be in container 0 and its diff in container 1.
  if (mc.index != 0 || dc.index != 1) return kVeskError;
  ResultCode rc = CopyInode(mc, m, dc, d);
  if (rc != kVeskOk) return rc;
  InodeRecord* mr = AllocatedInode(mc, m);
  InodeRecord* dr = AllocatedInode(dc, d);
  // Linked before the master's blocks are handed over: a process ended in
  // between leaves a master that still reads its own blocks, never one whose
  // entries point into a diff it does not name.
  rc = LinkInodes(mc, m, dc, d);
  if (rc != kVeskOk) return rc;
  dr->version = mr->version;
  dr->flag_word |= kFlagWordModified;
  // Every master entry now points into the diff, and the dirty marks it held are taken off the
  // count.
  HandAllToDiff(mc, mr);
  mr->flag_word &= ~kFlagWordModified;
  return kVeskOk;
}

[[nodiscard]] ResultCode UpdateDiffInode(Container& mc, uint32_t m, Container& dc, uint32_t d) {
  if (mc.index != 0 || dc.index != 1) return kVeskError;
  InodeRecord* mr;
  InodeRecord* dr;
  ResultCode rc = CheckPair(mc, m, dc, d, &mr, &dr);
  if (rc != kVeskOk) return rc;
  // The diff is cut back only when both its size and its chain exceed the master's, by the
  // difference in address counts.
  if (dr->size > mr->size && dr->address_count > mr->address_count) {
    rc = TruncateFileChain(dc, dr, dr->address_count - mr->address_count);
    if (rc != kVeskOk) return rc;
    dr->size = mr->size;
  }
  if (dr->address_count < mr->address_count) {
    rc = ExpandInode(dc, d, static_cast<int32_t>(mr->address_count - dr->address_count), true);
    if (rc != kVeskOk) return rc;
  }
  // The blocks the master holds itself go to the diff; each is handed over
  // only once its copy is written.
  const uint64_t block_size = mc.figures.file_block_size;
  // An empty view makes LocateBlock see only the master's own blocks; entries already in the diff
  // are skipped below.
  const DiffView own_blocks_only;
  std::unique_ptr<uint8_t[]> scratch = BlockBuffer(mc);
  int64_t unused_dirty = 0;
  int64_t dropped_dirty = 0;
  ForEachChainEntry(mc, mr, [&](uint32_t, FileAdEntry* e) {
    if ((e->flags & kAdInDiff) != 0) return true;
    // Blocks past the master's size are not copied but are still handed to the diff.
    if (e->block_number * block_size < mr->size) {
      rc = CopyBlock(mc, mr, own_blocks_only, e->block_number, dc, d, dr, scratch.get(), false,
                     &unused_dirty);
      if (rc != kVeskOk) return false;
    }
    dropped_dirty += HandToDiff(mc, e);
    return true;
  });
  // On failure, entries handed over so far stay in the diff and the rest keep their own blocks;
  // the count is settled for those handed over.
  AdjustDirtyCount(mc, -dropped_dirty);
  if (rc != kVeskOk) return rc;
  // A second pass over the whole chain marks every entry, including those already in the diff
  // before this call.
  HandAllToDiff(mc, mr);
  mr->flag_word &= ~kFlagWordModified;
  dr->flag_word |= kFlagWordModified;
  dr->version = mr->version;
  dr->size = mr->size;
  return kVeskOk;
}

[[nodiscard]] ResultCode BringBackFromDiff(Container& mc, uint32_t m) {
  InodeRecord* mr = AllocatedInode(mc, m);
  if (mr == nullptr) return kVeskInodeInvalid;
  if (!IsFile(mr)) return kVeskError;
  DiffView diff(mc, mr);
  std::unique_ptr<uint8_t[]> scratch;
  ResultCode rc = kVeskOk;
  // The walk stops at the first entry that fails; the scratch block is only allocated once an
  // entry in the diff is found.
  ForEachChainEntry(mc, mr, [&](uint32_t entry, FileAdEntry* e) {
    if ((e->flags & kAdInDiff) == 0) return true;
    if (!scratch) scratch = BlockBuffer(mc);
    rc = TakeBackFromDiff(mc, m, entry, diff, scratch.get());
    return rc == kVeskOk;
  });
  return rc;
}

[[nodiscard]] ResultCode ClearShadowInode(Container& c, uint32_t n) {
  InodeRecord* r = AllocatedInode(c, n);
  if (r == nullptr) return kVeskInodeInvalid;
  if (!IsFile(r)) return kVeskError;
  int64_t dirty = 0;
  // Every entry loses its data block and all flags, while the chain itself and the size stay.
  ForEachChainEntry(c, r, [&](uint32_t, FileAdEntry* e) {
    if ((e->flags & kAdDirty) != 0) ++dirty;
    ReleaseOwnedDataBlock(c, e);
    e->flags = 0;
    return true;
  });
  AdjustDirtyCount(c, -dirty);
  return kVeskOk;
}

int CompareAdBlocks(Container& a, uint32_t entry_a, Container& b, uint32_t entry_b) {
  const uint32_t block_a = OwnDataBlock(a, entry_a);
  const uint32_t block_b = OwnDataBlock(b, entry_b);
  const uint32_t size = a.figures.file_block_size;
  // Answers 0 both for differing bytes and for a missing block, a size mismatch or a failed read.
  if (block_a == 0 || block_b == 0 || size != b.figures.file_block_size) return 0;
  uint8_t piece_a[kComparePiece];
  uint8_t piece_b[kComparePiece];
  for (uint32_t at = 0; at < size; at += kComparePiece) {
    const uint32_t n = std::min(kComparePiece, size - at);
    if (ReadSectors(a, uint64_t{block_a} * size + at, n, piece_a, false, nullptr) != kVeskOk ||
        ReadSectors(b, uint64_t{block_b} * size + at, n, piece_b, false, nullptr) != kVeskOk ||
        std::memcmp(piece_a, piece_b, n) != 0) {
      return 0;
    }
  }
  return 1;
}

int CompareInodes(Container& a, uint32_t inode_a, Container& b, uint32_t inode_b) {
  InodeRecord* ra = AllocatedInode(a, inode_a);
  InodeRecord* rb = AllocatedInode(b, inode_b);
  if (!IsFile(ra) || !IsFile(rb)) return 0;
  if (ra->size != rb->size || ra->address_count != rb->address_count) return 0;
  const uint32_t size = a.figures.file_block_size;
  if (size != b.figures.file_block_size) return 0;
  std::unique_ptr<uint8_t[]> block_a = BlockBuffer(a);
  std::unique_ptr<uint8_t[]> block_b = BlockBuffer(b);
  // Reads are cut to the size, so the last block is compared only up to the end of the file.
  for (uint32_t n = 0; n < ra->address_count; ++n) {
    uint32_t done_a = 0;
    uint32_t done_b = 0;
    const uint64_t offset = uint64_t{n} * size;
    if (!ReadStored(a, ra, offset, size, block_a.get(), &done_a) ||
        !ReadStored(b, rb, offset, size, block_b.get(), &done_b) || done_a != done_b ||
        std::memcmp(block_a.get(), block_b.get(), done_a) != 0) {
      return 0;
    }
  }
  return 1;
}

int CompareFileBlock(Container& a, uint32_t inode_a, Container& b, uint32_t inode_b,
                     uint32_t block_number) {
  InodeRecord* ra = AllocatedInode(a, inode_a);
  InodeRecord* rb = AllocatedInode(b, inode_b);
  if (!IsFile(ra) || !IsFile(rb)) return 0;
  const uint32_t size = a.figures.file_block_size;
  if (size != b.figures.file_block_size) return 0;
  uint8_t piece_a[kComparePiece];
  uint8_t piece_b[kComparePiece];
  const uint64_t base = uint64_t{block_number} * size;
  for (uint32_t at = 0; at < size; at += kComparePiece) {
    uint32_t done_a = 0;
    uint32_t done_b = 0;
    if (!ReadStored(a, ra, base + at, kComparePiece, piece_a, &done_a) ||
        !ReadStored(b, rb, base + at, kComparePiece, piece_b, &done_b) || done_a != done_b ||
        std::memcmp(piece_a, piece_b, done_a) != 0) {
      return 0;
    }
    // Both reads came back equally short, which only happens at the end of both files.
    if (done_a < kComparePiece) return 1;  // the end of both files
  }
  return 1;
}

int IsInodeUnder(Container& c, uint32_t ancestor, uint32_t n) {
  // Walks parent links at most inode_count + 1 steps; an inode counts as under itself, and
  // reaching the root answers 0 before the ancestor is checked.
  for (uint32_t step = 0; step <= c.figures.inode_count; ++step) {
    if (n == kRootInode) return 0;
    if (n == ancestor) return 1;
    const InodeRecord* r = AllocatedInode(c, n);
    if (r == nullptr) return 0;
    n = r->parent_inode;
  }
  return 0;  // a loop in the parent links
}

}  // namespace vesk::core
