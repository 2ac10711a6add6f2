#include "client/sync/diff/unfinished_diffs.h"

#include <mutex>
#include <vector>

#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/queue/local_create.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "diff";

using core::InodeRecord;

// The inode numbers of the Diff folder's children that carry the mark.
std::vector<uint32_t> MarkedDiffs(int32_t drive) {
  std::vector<uint32_t> marked;
  DriveContext* context = GetDriveContext(drive);
  std::recursive_mutex* lock = TreeLock(drive, kDiffContainer);
  if (context == nullptr || lock == nullptr) return marked;
  const int32_t folder = context->special_folders[kSpecialDiffFolder].load();
  if (folder < 0) return marked;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  Mcb* node = McbOfInode(drive, kDiffContainer, static_cast<uint32_t>(folder));
  if (node == nullptr) return marked;
  for (Mcb* k = node->first_child; k != nullptr; k = k->next_sibling) {
    if (k->detached() || k->record == nullptr) continue;
    if ((LoadSyncFlags(k->record) & kSyncDiffBeingBuilt) != 0) marked.push_back(k->inode_number);
  }
  return marked;
}

// One marked diff inode: true when it was deleted.
bool SettleMarkedDiff(int32_t drive, uint32_t inode) {
  uint32_t master_inode = core::kNoInode;
  {
    LoadedCoreInode diff(drive, kDiffContainer, inode);
    if (diff.get() == nullptr) return false;
    master_inode = diff.get()->master_inode;
  }
  HeldNode node(drive, kMainContainer,
                [&] { return McbOfInode(drive, kMainContainer, master_inode); });
  if (node.get() != nullptr) node.Lock("DropUnfinishedDiffs", __LINE__);
  LoadedCoreInode master(drive, kMainContainer, master_inode);
  InodeRecord* m = master.get();
  uint32_t kind = 0;
  {
    LoadedCoreInode diff(drive, kDiffContainer, inode);
    InodeRecord* d = diff.get();
    if (d == nullptr || (LoadSyncFlags(d) & kSyncDiffBeingBuilt) == 0) return false;
    kind = d->diff_type;
    const bool belongs = m != nullptr && DiffBelongsTo(*d, *m);
    // One the server has taken (its create was stored before the end) is
    // done with, wherever it sits in its master's chain.
    if (belongs && (m->diff_inode == inode || d->file_id != 0)) {
      if (kind == kDiffFull && d->file_id == 0) {
        // Not on the server yet, so no rescan uploads it before its create.
        SetSyncFlags(d, kSyncNotOnServer);
      } else {
        // A base copy, or one the server accepted before the mark went: its
        // data is uploaded by the rescan, which a "not on server" mark stops.
        ClearSyncFlags(d, kSyncDiffBeingBuilt);
      }
      return false;
    }
    if (belongs) UnlinkDiffFromChain(drive, m, inode);
  }
  platform::DebugOutput(kTag, "drive %d: diff inode %u (kind %u) of an unfinished build deleted",
                        drive, inode, kind);
  return DeleteDiffInode(drive, inode) == kVeskOk;
}

}  // namespace

int DropUnfinishedDiffs(int32_t drive) {
  return platform::GuardedCall<int>(0, [&] {
    if (!IsDriveIndex(drive)) return 0;
    int deleted = 0;
    for (uint32_t inode : MarkedDiffs(drive)) deleted += SettleMarkedDiff(drive, inode) ? 1 : 0;
    return deleted;
  });
}

}  // namespace vesk::client
