#include "client/sync/diff/diff_build.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/delta/container_block_source.h"
#include "client/sync/delta/container_delta.h"
#include "client/sync/delta/equal_blocks.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/queue/local_create.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/sync/work/held_node.h"
#include "client/volume/diff_inode.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "diff";

using core::InodeRecord;

// A diff inode of `kind` for master, marked as being built until the build
// is done with it. It starts from the master's sync flags; a wanted build is
// the master's business, not the copy's.
InodeRecord* NewDiffInode(int32_t drive, const InodeRecord* master, uint32_t kind) {
  InodeRecord* diff = CreateDiffFileInode(drive, master, kind, nullptr, kSyncDiffBeingBuilt);
  if (diff != nullptr) ClearSyncFlags(diff, kSyncDiffWanted);
  return diff;
}

// A diff inode just made joins the chain and goes to the server. True once
// its create command is stored; only then is it no longer being built.
bool SendNewDiff(int32_t drive, InodeRecord* master, InodeRecord* diff) {
  LinkDiffIntoChain(drive, master, diff);
  SetSyncFlags(diff, kSyncNotOnServer | kSyncCreateQueued);
  if (QueueCreateDiffFileCmd(drive, diff) != kVeskOk) {
    platform::DebugOutput(kTag, "drive %d: the create of diff inode %u was not queued", drive,
                          diff->inode_number);
    return false;
  }
  ClearSyncFlags(diff, kSyncDiffBeingBuilt);
  return true;
}

// Whether the create of diff inode `diff` is stored or was accepted. The
// row is looked up first: the queue gives the server id before it deletes
// the row, so no accepted create falls between the two looks.
bool CreateStored(int32_t drive, const InodeRecord& diff) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr || context->cmd_queue == nullptr) return false;
  bool queued = false;
  if (context->cmd_queue->store.FindQueuedCommand(GuidOf(diff.guid), CMD_CreateDiffFile, &queued) !=
      kVeskOk) {
    return false;
  }
  return queued || diff.file_id != 0;
}

// The master's diff link names a full copy that is complete (the core links
// it only then) but still marked as being built: the process ended before
// its create was stored, or just after, or the queue refused it. One whose
// create is stored or accepted only loses the mark: a second create would
// mark a copy the server holds as not on the server. Any other goes to the
// server now, before any delta is built against it. False when it still
// cannot.
bool SendUnsentFullCopy(int32_t drive, InodeRecord* master) {
  LoadedCoreInode head(drive, kDiffContainer, master->diff_inode);
  InodeRecord* full = head.get();
  if (full == nullptr || (LoadSyncFlags(full) & kSyncDiffBeingBuilt) == 0 ||
      full->diff_type != kDiffFull || !DiffBelongsTo(*full, *master)) {
    return true;
  }
  if (CreateStored(drive, *full)) {
    ClearSyncFlags(full, kSyncDiffBeingBuilt);
  } else {
    platform::DebugOutput(kTag, "drive %d: full copy %u of inode %u was never queued; queued now",
                          drive, full->inode_number, master->inode_number);
    if (!SendNewDiff(drive, master, full)) return false;
  }
  if (master->version == full->version) ClearSyncFlags(master, kSyncDiffWanted);
  return true;
}

// The closed version `closed` is in hand: a diff holding it is queued, or
// none is needed. The wanted mark goes, unless a close since made a newer
// version, which stays wanted.
void ClosedVersionInHand(InodeRecord* master, uint32_t closed) {
  if (master->version == closed) ClearSyncFlags(master, kSyncDiffWanted);
}

[[nodiscard]] ResultCode BuildFirstDiff(int32_t drive, CipherHandle* cipher, InodeRecord* master,
                                        uint32_t closed) {
  InodeRecord* full = NewDiffInode(drive, master, kDiffFull);
  if (full != nullptr) {
    full->version = master->version;
    full->base_version = master->base_version;
  }
  if (full == nullptr ||
      veskBuildDiffInode(static_cast<uint32_t>(drive), master, full, cipher) != kVeskOk) {
    SetSyncFlags(master, kSyncFirstBuildFailed);
    if (full != nullptr)
      LogIfFailed(DeleteDiffInode(drive, full->inode_number), "dropping a failed first diff");
    return kVeskOk;
  }
  ClearSyncFlags(master, kSyncFirstBuildFailed);
  if (SendNewDiff(drive, master, full)) ClosedVersionInHand(master, closed);
  return kVeskOk;
}

// The base copy is brought up to the master: a kind-1 head stays in the
// chain and a new kind-3 copy takes its place as the master's diff link; a
// kind-3 copy is updated in place.
[[nodiscard]] ResultCode RefreshBase(int32_t drive, CipherHandle* cipher, InodeRecord* master,
                                     InodeRecord* base) {
  const uint32_t slot = static_cast<uint32_t>(drive);
  if (base->diff_type == kDiffLocalBase) {
    const ResultCode rc = veskUpdateDiffInode(slot, master, base, cipher);
    if (rc != kVeskOk) return rc;
    base->version = base->base_version = master->version;
    return kVeskOk;
  }
  InodeRecord* copy = NewDiffInode(drive, master, kDiffLocalBase);
  if (copy == nullptr) return kVeskError;
  copy->version = copy->base_version = master->version;
  const ResultCode rc = veskBuildDiffInode(slot, master, copy, cipher);
  if (rc != kVeskOk) {
    LogIfFailed(DeleteDiffInode(drive, copy->inode_number), "dropping a failed base copy");
    return rc;
  }
  ClearSyncFlags(copy, kSyncDiffBeingBuilt);
  return kVeskOk;
}

// Whether the base copy `base` is behind the newest version this device
// sent: that version's delta was queued, and the refresh of the base after
// it did not finish (the process ended, or the copy failed). A delta
// against such a base would name a version the server has moved past, and
// a base updated in place may be half refreshed.
bool BaseBehindChain(int32_t drive, const InodeRecord& master, const InodeRecord& base) {
  const uint32_t tail = DiffChainTail(drive, master);
  if (tail == core::kNoInode || tail == base.inode_number) return false;
  LoadedCoreInode newest(drive, kDiffContainer, tail);
  return newest.get() != nullptr && newest.get()->fill_position == kMadeHere &&
         newest.get()->version > base.version;
}

// The closed version goes as a full copy, which becomes the master's base in
// place of the stale one; a local base copy that nothing names any more goes.
[[nodiscard]] ResultCode SendFullOverStaleBase(int32_t drive, CipherHandle* cipher,
                                               InodeRecord* master, uint32_t closed) {
  const uint32_t stale = master->diff_inode;
  bool stale_is_copy = false;
  {
    LoadedCoreInode base(drive, kDiffContainer, stale);
    stale_is_copy = base.get() != nullptr && base.get()->diff_type == kDiffLocalBase;
  }
  platform::DebugOutput(kTag, "drive %d: the base of inode %u is behind its last diff; full copy",
                        drive, master->inode_number);
  InodeRecord* full = NewDiffInode(drive, master, kDiffFull);
  if (full == nullptr) return kVeskError;
  full->version = master->version;
  full->base_version = master->base_version;
  const ResultCode rc = veskBuildDiffInode(static_cast<uint32_t>(drive), master, full, cipher);
  if (rc != kVeskOk) {
    LogIfFailed(DeleteDiffInode(drive, full->inode_number), "dropping a failed full diff");
    return rc;
  }
  if (SendNewDiff(drive, master, full)) ClosedVersionInHand(master, closed);
  if (stale_is_copy && master->diff_inode != stale)
    LogIfFailed(DeleteDiffInode(drive, stale), "dropping a stale base copy");
  return kVeskOk;
}

[[nodiscard]] ResultCode BuildDelta(int32_t drive, CipherHandle* cipher, InodeRecord* master,
                                    uint32_t closed) {
  bool behind = false;
  {
    LoadedCoreInode base(drive, kDiffContainer, master->diff_inode);
    if (base.get() == nullptr) return kVeskError;
    behind = BaseBehindChain(drive, *master, *base.get());
  }
  // Released first: the stale base copy may be deleted.
  if (behind) return SendFullOverStaleBase(drive, cipher, master, closed);
  const uint32_t slot = static_cast<uint32_t>(drive);
  LoadedCoreInode base(drive, kDiffContainer, master->diff_inode);
  if (base.get() == nullptr) return kVeskError;
  uint64_t equal = 0;
  {
    delta::ContainerBlockSource now({slot, kMainContainer, master->inode_number}, cipher);
    delta::ContainerBlockSource was({slot, kDiffContainer, master->diff_inode}, cipher);
    const ResultCode rc = delta::CountEqualBlocks(now, was, nullptr, &equal);
    if (rc != kVeskOk) return rc;
  }
  const bool changed =
      static_cast<int64_t>(master->size) < static_cast<int64_t>(base.get()->size) ||
      equal < master->address_count;
  if (!changed) {
    ClosedVersionInHand(master, closed);
    return kVeskOk;
  }

  InodeRecord* delta_inode = NewDiffInode(drive, master, kDiffDelta);
  if (delta_inode == nullptr) return kVeskError;
  uint64_t diff_size = 0;
  const ResultCode rc = delta::WriteDiffFile(slot, master->inode_number, master->diff_inode,
                                             delta_inode->inode_number, cipher, &diff_size);
  if (rc != kVeskOk || diff_size == 0) {
    delta_inode->master_inode = core::kNoInode;
    LogIfFailed(DeleteDiffInode(drive, delta_inode->inode_number),
                "dropping an empty or failed delta");
    if (rc == kVeskOk) ClosedVersionInHand(master, closed);
    return rc;
  }
  delta_inode->master_size = master->size;
  delta_inode->version = master->version;
  delta_inode->base_version = base.get()->version;
  // In hand before the base is refreshed: a build after a kill during the
  // refresh must not send the same version twice.
  if (SendNewDiff(drive, master, delta_inode)) ClosedVersionInHand(master, closed);
  return RefreshBase(drive, cipher, master, base.get());
}

}  // namespace

void CloseWritesLeftOpen(int32_t drive) {
  platform::GuardedCall([&] {
    std::recursive_mutex* tree_lock = TreeLock(drive, kMainContainer);
    Mcb* root = TreeRoot(drive, kMainContainer);
    if (tree_lock == nullptr || root == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(*tree_lock);
    for (Mcb* node : SubtreePostOrder(root, false)) {
      InodeRecord* r = node->record;
      if (r == nullptr || (r->attributes & core::kAttributeDirectory) != 0) continue;
      // Only tried under the tree lock (the lock order); nothing else runs
      // on the drive yet, so a busy node is a rare skip.
      if (veskAcquireSpinLock(&node->spin_lock, 0, "CloseWritesLeftOpen", __LINE__) == 0) continue;
      const bool written = MarkWrittenFileClosed(r);
      veskReleaseSpinLock(&node->spin_lock, "CloseWritesLeftOpen", __LINE__);
      if (written) {
        platform::DebugOutput(kTag, "drive %d: inode %u was written when the process ended", drive,
                              node->inode_number);
      }
    }
  });
}

void RepostWantedDiffs(int32_t drive) {
  platform::GuardedCall([&] {
    if (!IsDriveIndex(drive) || GetDriveContext(drive) == nullptr) return;
    struct Wanted {
      uint32_t inode;
      Guid guid;
    };
    std::vector<Wanted> wanted;
    {
      std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
      for (Mcb* node : SubtreePostOrder(TreeRoot(drive, kMainContainer), false)) {
        const InodeRecord* r = node->record;
        if (r == nullptr || (LoadSyncFlags(r) & kSyncDiffWanted) == 0) continue;
        // One item a file: a node whose item is pending is left to it.
        uint32_t idle = 0;
        if (!node->diff_pending.compare_exchange_strong(idle, 1)) continue;
        Wanted w{node->inode_number, {}};
        std::memcpy(&w.guid, r->guid, sizeof(w.guid));
        wanted.push_back(w);
      }
    }
    for (const Wanted& w : wanted) {
      if (!PostUpdateDiff(drive, w.inode, w.guid)) {
        platform::DebugOutput(kTag, "drive %d: the diff of inode %u was not posted again", drive,
                              w.inode);
      }
    }
  });
}

bool PostUpdateDiff(int32_t drive, uint32_t master_inode, const Guid& master_guid) {
  const bool queued = platform::GuardedCall<bool>(false, [&] {
    DriveContext* context = GetDriveContext(drive);
    if (!IsDriveIndex(drive) || context == nullptr) return false;
    UpdateDiffItem* u = AllocWorkItemOf<UpdateDiffItem>();
    if (u == nullptr) return false;
    u->item.kind = kWorkUpdateDiff;
    u->item.handler = UpdateDiffFunc;
    u->item.drive_index = drive;
    u->item.enqueue_tick = platform::GetClock().TickCount();
    u->item.delay_ms = kUpdateDiffDelayMs;
    u->group_id = context->GroupID.load();
    u->master_inode = master_inode;
    std::memcpy(u->master_guid, &master_guid, sizeof(u->master_guid));
    if (PostWorkItem(&u->item) == 1) return true;
    ReleaseWorkItem(&u->item);
    return false;
  });
  if (!queued && IsDriveIndex(drive)) {
    DropDiffPending(drive, master_inode, reinterpret_cast<const uint8_t*>(&master_guid));
  }
  return queued;
}

void UpdateDiffFunc(WorkItem* item) {
  UpdateDiffItem* u = WorkItemAs<UpdateDiffItem>(item);
  const int32_t drive = item->drive_index;
  DriveContext* context = GetDriveContext(drive);
  if (context != nullptr && context->GroupID.load() == u->group_id) {
    {
      LoadedCoreInode master(drive, kMainContainer, u->master_inode);
      if (master.get() != nullptr &&
          std::memcmp(master.get()->guid, u->master_guid, sizeof(u->master_guid)) == 0) {
        HeldNode node(drive, kMainContainer,
                      [&] { return McbOfInode(drive, kMainContainer, u->master_inode); });
        node.Lock("_UpdateDiffFunc", __LINE__);
        LogIfFailed(BuildFileDiff(drive, master.get()), "queued diff build");
      }
    }
    DropDiffPending(drive, u->master_inode, u->master_guid);
  }
  ReleaseWorkItem(item);
}

[[nodiscard]] ResultCode BuildFileDiff(int32_t drive, InodeRecord* master) {
  return platform::GuardedCall<ResultCode>(kVeskError, [&]() -> ResultCode {
    DriveContext* context = GetDriveContext(drive);
    if (context == nullptr || master == nullptr) return kVeskError;
    // The wanted mark goes only once a diff holding the closed version is
    // queued (or none is needed): a build the process does not live to
    // finish, or one that fails, leaves it for the next rescan.
    const uint32_t closed = master->version;
    if (master->diff_inode != core::kNoInode && !SendUnsentFullCopy(drive, master)) {
      return kVeskOk;
    }
    if (master->diff_inode == core::kNoInode) {
      return BuildFirstDiff(drive, context->cipher, master, closed);
    }
    return BuildDelta(drive, context->cipher, master, closed);
  });
}

[[nodiscard]] ResultCode BuildFileDiffOfSize(int32_t drive, const InodeRecord* master,
                                             uint64_t size) {
  if (master == nullptr) return kVeskError;
  return platform::GuardedCall<ResultCode>(kVeskError, [&]() -> ResultCode {
    const uint32_t inode = master->inode_number;
    uint8_t guid[sizeof(master->guid)];
    std::memcpy(guid, master->guid, sizeof(guid));
    HeldNode node(drive, kMainContainer, [&] { return McbOfInode(drive, kMainContainer, inode); });
    if (node.get() == nullptr || node.get()->record == nullptr) return kVeskError;
    node.Lock("BuildFileDiffOfSize", __LINE__);
    InodeRecord* record = node.get()->record;
    if (std::memcmp(record->guid, guid, sizeof(guid)) != 0) return kVeskError;
    const uint64_t own_size = record->size;
    record->size = size;
    const ResultCode rc = BuildFileDiff(drive, record);
    record->size = own_size;
    return rc;
  });
}

}  // namespace vesk::client
