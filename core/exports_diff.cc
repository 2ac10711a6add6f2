// Exports of the master/diff family: link, copy, move, build, update, bring
// back, shadow release, comparisons, ancestry, free space and compaction.
//
// Operations that allocate or free blocks take the exclusive lock of every
// container they change (allocation may evict other inodes' blocks, which
// needs it); comparisons take shared locks. Two containers are always locked
// container 0 first, whatever the order of the arguments.
#include <optional>

#include "core/compaction.h"
#include "core/data_path.h"
#include "core/diff_inode.h"
#include "core/diff_link.h"
#include "core/export_frame.h"
#include "core/vesk_core.h"

using vesk::core::Access;
using vesk::core::Container;
using vesk::core::ContainerLock;
using vesk::core::InodeRecord;
using vesk::core::RunOnContainer;

namespace {

// RunOnContainer for work on two containers of one slot (possibly the same).
template <typename Result, typename Work>
Result RunOnPair(uint32_t slot, uint32_t first, uint32_t second, Access access, Result failure,
                 Work&& work) noexcept {
  // Any exception from the lookups, the locks or `work` becomes `failure`, so nothing escapes
  // these noexcept helpers into the extern "C" exports that call them.
  try {
    Container* a = vesk::core::FindContainer(slot, first);
    Container* b = vesk::core::FindContainer(slot, second);
    if (a == nullptr || b == nullptr) return failure;
    // The lower-numbered container is locked first, whatever the argument order. For first=1 and
    // second=0, `a` is container 1 and `b` is container 0, so `low` is `b` and container 0 is
    // locked first.
    Container* low = first <= second ? a : b;
    Container* high = first <= second ? b : a;
    ContainerLock low_lock(*low, access);
    // `mapped` is checked again after the lock is held. A container that was closed between the
    // lookup and the lock then yields `failure` instead of reaching `work`.
    if (!low_lock.held() || !low->mapped.load(std::memory_order_acquire)) return failure;
    // When both numbers name the same container, `high == low` and this optional stays empty. Only
    // one lock is taken in that case.
    std::optional<ContainerLock> high_lock;
    if (high != low) {
      high_lock.emplace(*high, access);
      if (!high_lock->held() || !high->mapped.load(std::memory_order_acquire)) return failure;
    }
    // `work` receives the containers in the caller's order (first, second), not in lock order.
    // Source and target therefore keep their meaning.
    return work(*a, *b);
  } catch (...) {
    return failure;
  }
}

// Build and update take the master's and the diff's records.
template <typename Op>
[[nodiscard]] ResultCode RunOnRecords(uint32_t slot, const InodeRecord* master,
                                      const InodeRecord* diff, Op op) {
  // Master is always container 0 and diff always container 1, both locked exclusively. A failed
  // lookup or lock gives kVeskError. A record that StoredInodeNumber does not recognise gives
  // kVeskInodeInvalid, and `op` is never called.
  return RunOnPair(slot, 0, 1, Access::kExclusive, kVeskError, [&](Container& m, Container& d) {
    const uint32_t master_inode = vesk::core::StoredInodeNumber(m, master);
    const uint32_t diff_inode = vesk::core::StoredInodeNumber(d, diff);
    if (master_inode == vesk::core::kNoInode || diff_inode == vesk::core::kNoInode) {
      return kVeskInodeInvalid;
    }
    return op(m, master_inode, d, diff_inode);
  });
}

}  // namespace

extern "C" {

// Uses the same master-0 and diff-1 pairing as the record-based exports, but asks for
// Access::kNone instead of an exclusive lock.
[[nodiscard]] ResultCode veskLinkInode(uint32_t slot, uint32_t master_inode, uint32_t diff_inode) {
  return RunOnPair(slot, 0, 1, Access::kNone, kVeskError, [&](Container& m, Container& d) {
    return vesk::core::LinkInodes(m, master_inode, d, diff_inode);
  });
}

// kNoInode comes back in three cases: when container 0 is unavailable, when the record is not one
// stored in it, or when LoadDiffLink itself returns it. Callers cannot tell these cases apart.
uint32_t veskGetDiffLink(uint32_t slot, const InodeRecord* record) {
  return RunOnContainer(slot, 0, Access::kNone, vesk::core::kNoInode, [&](Container& c) {
    if (vesk::core::StoredInodeNumber(c, record) == vesk::core::kNoInode) {
      return vesk::core::kNoInode;
    }
    return vesk::core::LoadDiffLink(c, record);
  });
}

// The record is checked against container 0 before StoreDiffLink writes to it. An unknown record
// gives kVeskInodeInvalid; an unavailable container gives kVeskError.
[[nodiscard]] ResultCode veskSetDiffLink(uint32_t slot, InodeRecord* record, uint32_t link) {
  return RunOnContainer(slot, 0, Access::kNone, kVeskError, [&](Container& c) {
    if (vesk::core::StoredInodeNumber(c, record) == vesk::core::kNoInode) {
      return kVeskInodeInvalid;
    }
    vesk::core::StoreDiffLink(c, record, link);
    return kVeskOk;
  });
}

// The CipherHandle is ignored. Source and target may be the same container, in which case a single
// exclusive lock is taken.
[[nodiscard]] ResultCode veskCopyInode(uint32_t slot, uint32_t source_container,
                                       uint32_t source_inode, uint32_t target_container,
                                       uint32_t target_inode, CipherHandle* /*handle*/) {
  return RunOnPair(slot, source_container, target_container, Access::kExclusive, kVeskError,
                   [&](Container& s, Container& t) {
                     return vesk::core::CopyInode(s, source_inode, t, target_inode);
                   });
}

// Locking matches veskCopyInode: both containers are taken exclusively, container 0 first,
// whichever side is the source.
[[nodiscard]] ResultCode veskMoveInode(uint32_t slot, uint32_t source_container,
                                       uint32_t source_inode, uint32_t target_container,
                                       uint32_t target_inode, CipherHandle* /*handle*/) {
  return RunOnPair(slot, source_container, target_container, Access::kExclusive, kVeskError,
                   [&](Container& s, Container& t) {
                     return vesk::core::MoveInode(s, source_inode, t, target_inode);
                   });
}

// BuildDiffInode is handed inode numbers resolved from the two records, never the records
// themselves.
[[nodiscard]] ResultCode veskBuildDiffInode(uint32_t slot, const InodeRecord* master,
                                            const InodeRecord* diff, CipherHandle* /*handle*/) {
  return RunOnRecords(slot, master, diff, vesk::core::BuildDiffInode);
}

// Resolution and locking are the same as veskBuildDiffInode; only the operation passed to
// RunOnRecords differs.
[[nodiscard]] ResultCode veskUpdateDiffInode(uint32_t slot, const InodeRecord* master,
                                             const InodeRecord* diff, CipherHandle* /*handle*/) {
  return RunOnRecords(slot, master, diff, vesk::core::UpdateDiffInode);
}

// Runs on container 0 alone, under its exclusive lock. RunOnContainer reports kVeskError if the
// container is unavailable.
[[nodiscard]] ResultCode veskMoveDiffInodeToMasterInode(uint32_t slot, uint32_t master_inode) {
  return RunOnContainer(slot, 0, Access::kExclusive, kVeskError, [&](Container& m) {
    return vesk::core::BringBackFromDiff(m, master_inode);
  });
}

// The ResultCode from ClearShadowInode is discarded, so a caller cannot learn whether the clear
// happened.
void veskClearShadowInode(uint32_t slot, uint32_t container, uint32_t inode) {
  RunOnContainer(slot, container, Access::kExclusive, kVeskError,
                 [&](Container& c) { return vesk::core::ClearShadowInode(c, inode); });
}

// Both containers are taken under shared locks. An unavailable container answers 0, the same value
// CompareAdBlocks may return, so 0 alone does not prove the comparison ran.
int veskCompareAdBlock(uint32_t slot, uint32_t container_a, uint32_t entry_a, uint32_t container_b,
                       uint32_t entry_b) {
  return RunOnPair(slot, container_a, container_b, Access::kShared, 0,
                   [&](Container& a, Container& b) {
                     return vesk::core::CompareAdBlocks(a, entry_a, b, entry_b);
                   });
}

// A result of 0 here can equally mean an unavailable container, as with veskCompareAdBlock.
int veskCompareInode(uint32_t slot, uint32_t container_a, uint32_t inode_a, uint32_t container_b,
                     uint32_t inode_b, CipherHandle* /*handle*/) {
  return RunOnPair(slot, container_a, container_b, Access::kShared, 0,
                   [&](Container& a, Container& b) {
                     return vesk::core::CompareInodes(a, inode_a, b, inode_b);
                   });
}

// `block_number` goes to CompareFileBlock unchanged. 0 is also the answer when either container is
// unavailable.
int veskCompareFileBlk(uint32_t slot, uint32_t container_a, uint32_t inode_a, uint32_t container_b,
                       uint32_t inode_b, uint32_t block_number, CipherHandle* /*handle*/) {
  return RunOnPair(slot, container_a, container_b, Access::kShared, 0,
                   [&](Container& a, Container& b) {
                     return vesk::core::CompareFileBlock(a, inode_a, b, inode_b, block_number);
                   });
}

// Only one container is locked, shared. 0 covers both a negative answer from IsInodeUnder and an
// unavailable container.
int veskIsInodeUnderInode(uint32_t slot, uint32_t container, uint32_t ancestor, uint32_t inode) {
  return RunOnContainer(slot, container, Access::kShared, 0,
                        [&](Container& c) { return vesk::core::IsInodeUnder(c, ancestor, inode); });
}

// Containers 0 and 1 are locked one after the other, never together, so the two counts are not
// taken at one instant.
[[nodiscard]] ResultCode veskGetFreeDataBlkNumInDataContainer(uint32_t slot, uint32_t /*unused*/,
                                                              uint32_t* free_master,
                                                              uint32_t* free_diff) {
  uint32_t* outs[2] = {free_master, free_diff};
  // Each output is zeroed before its container is looked up. If `free_diff` is null, the function
  // returns kVeskError after `free_master` has already been filled. If container 1 is unavailable,
  // `free_master` holds container 0's count and `free_diff` stays 0.
  for (uint32_t container = 0; container < 2; ++container) {
    if (outs[container] == nullptr) return kVeskError;
    *outs[container] = 0;
    ResultCode rc = RunOnContainer(slot, container, Access::kShared, kVeskError, [&](Container& c) {
      *outs[container] = vesk::core::FreeDataBlocksInDataFile(c);
      return kVeskOk;
    });
    if (rc != kVeskOk) return rc;
  }
  return kVeskOk;
}

[[nodiscard]] ResultCode veskDefragment(uint32_t slot, uint32_t container, uint32_t shrink,
                                        uint32_t limit_low, uint32_t limit_high) {
  // Joins the two halves into one 64-bit limit. For example, limit_high=1 and limit_low=5 give
  // 0x100000005, which is 4294967301.
  const uint64_t limit = (uint64_t{limit_high} << 32) | limit_low;
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError, [&](Container& c) {
    return vesk::core::Defragment(c, shrink != 0, limit);
  });
}

// Kept for callers of the older interface; they have nothing left to do.
void veskUnlockInode(...) {}
void veskMirrorInodeInShadow(...) {}
void veskClearMainInode(...) {}
void veskRestoreInodeFromShadow(...) {}
void veskMirrorInodeInShadowPartly(...) {}

}  // extern "C"
