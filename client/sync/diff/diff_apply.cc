#include "client/sync/diff/diff_apply.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "client/channel/gui_reports.h"
#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/delta/container_block_source.h"
#include "client/sync/delta/diff_file_reader.h"
#include "client/sync/diff/conflict_copy.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/diff/diff_inode_names.h"
#include "client/sync/queue/local_create.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/drive_subtree.h"
#include "client/volume/mcb_path.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/shell_notify.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

using core::InodeRecord;

// A received copy's size given to its file. The driver's inode loads read
// the size under the tree lock while this thread holds the file open
// exclusively, which keeps out opens but not loads.
void SetMasterSize(int32_t drive, InodeRecord* master, uint64_t size) {
  std::lock_guard<std::recursive_mutex> tree(*TreeLock(drive, kMainContainer));
  master->size = size;
}

bool IsComplete(const InodeRecord& diff) {
  return diff.fill_position == kMadeHere || (LoadSyncFlags(&diff) & kSyncDataComplete) != 0;
}

// The master's node, held, and its drive path; no path when it has none.
struct MasterOnDrive {
  MasterOnDrive(int32_t drive, uint32_t inode)
      : node(drive, kMainContainer, [&] { return McbOfInode(drive, kMainContainer, inode); }) {
    std::recursive_mutex* lock = TreeLock(drive, kMainContainer);
    if (node.get() == nullptr || lock == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(*lock);
    has_path = GetMcbPath(drive, kMainContainer, core::kRootInode, node.get(), &path) == kVeskOk;
  }
  HeldNode node;
  std::u16string path;
  bool has_path = false;
};

// Puts new content into the file in place through the drive, under the
// master's replacing mark: nobody has the file open while `replace` runs,
// and the drive forgets what it cached of the old content. A delete the
// drive makes of it meanwhile changes nothing.
DriveCallResult ReplaceThroughDrive(DriveItemRemover& remover, InodeRecord* master,
                                    const std::u16string& path,
                                    const std::function<void()>& replace) {
  SetSyncFlags(master, kSyncReplacing);
  const DriveCallResult result = remover.ReplaceFileContent(path, replace);
  ClearSyncFlags(master, kSyncReplacing);
  return result;
}

// Whether the file took local changes since the apply saw it at
// `version_seen`: a write (data to send), a close (the version rose) or a
// close whose build is pending. Asked again under the drive's hold, where no
// open can exist, so that a write landing between the apply's first look
// and the hold is never overwritten by the received content.
bool LocalChangeSince(const MasterOnDrive& file, InodeRecord* master, uint32_t version_seen) {
  if ((LoadFlagWord(master) & kFlagDataToSend) != 0) return true;
  if (master->version != version_seen) return true;
  return file.node.get() != nullptr && file.node.get()->diff_pending.load() != 0;
}

void NotifyPath(uint32_t event, const std::u16string& path) {
  platform::GetShellNotifier().ChangeNotify(
      event, platform::kShcnfPathW | platform::kShcnfFlushNoWait, path, u"");
}

// Whether the master holds local changes the server has not seen. A write
// or a build still pending answers kVeskPending; a diff made here that the
// server has not accepted yet is a collision (kVeskError after the conflict
// handling has run). kVeskOk when the apply may go on.
[[nodiscard]] ResultCode CheckNoLocalChange(int32_t drive, InodeRecord* master,
                                            InodeRecord* received) {
  if ((LoadFlagWord(master) & kFlagDataToSend) != 0) return kVeskPending;
  {
    HeldNode node(drive, kMainContainer,
                  [&] { return McbOfInode(drive, kMainContainer, master->inode_number); });
    if (node.get() != nullptr && node.get()->diff_pending.load() != 0) return kVeskPending;
  }
  bool unaccepted = false;
  uint32_t link = master->version_chain;
  for (int steps = 0; !IsEndOfChain(link) && steps < kMaxChainLength; ++steps) {
    LoadedCoreInode entry(drive, kDiffContainer, link);
    if (entry.get() == nullptr || !DiffBelongsTo(*entry.get(), *master)) break;
    if (entry.get()->fill_position == kMadeHere) {
      unaccepted = (LoadSyncFlags(entry.get()) & kSyncNotOnServer) != 0;
    }
    link = entry.get()->next_diff;
  }
  if (!unaccepted) return kVeskOk;
  LogIfFailed(
      ProcessCollision(drive, received->inode_number, static_cast<int32_t>(received->version)),
      "conflict copy of a file changed here and on the server");
  return kVeskError;
}

// Whether the file's base copy is already newer than full copy `full`: a
// delta was applied over it while its own apply waited for the file, or a
// second item for the same copy comes late. Putting it in now would take
// the file back to an older version.
bool SupersededFullCopy(int32_t drive, const InodeRecord& master, const InodeRecord& full) {
  if (master.diff_inode == full.inode_number || IsEndOfChain(master.diff_inode)) return false;
  LoadedCoreInode base(drive, kDiffContainer, master.diff_inode);
  return base.get() != nullptr && DiffBelongsTo(*base.get(), master) && IsComplete(*base.get()) &&
         base.get()->version > full.version;
}

[[nodiscard]] ResultCode ApplyDelta(int32_t drive, InodeRecord* master, InodeRecord* delta_inode,
                                    uint32_t* applied_version) {
  LoadedCoreInode head(drive, kDiffContainer, master->version_chain);
  if (head.get() == nullptr || !IsComplete(*head.get())) return kVeskPending;
  {
    LoadedCoreInode base(drive, kDiffContainer, master->diff_inode);
    if (base.get() == nullptr || !IsComplete(*base.get())) return kVeskPending;
    // A first delta that does not fit the base is not applied.
    if (base.get()->version != delta_inode->base_version) return kVeskError;
  }
  ResultCode rc = RemoteUpdateLocalDiff(drive, master, delta_inode);
  if (rc != kVeskOk) return rc;
  *applied_version = delta_inode->version;
  uint32_t link = delta_inode->next_diff;
  for (int steps = 0; !IsEndOfChain(link) && steps < kMaxChainLength; ++steps) {
    LoadedCoreInode next(drive, kDiffContainer, link);
    if (next.get() == nullptr || !DiffBelongsTo(*next.get(), *master) ||
        (LoadSyncFlags(next.get()) & kSyncDataComplete) == 0) {
      break;
    }
    rc = RemoteUpdateLocalDiff(drive, master, next.get());
    if (rc != kVeskOk) return rc;
    *applied_version = next.get()->version;
    link = next.get()->next_diff;
  }
  return kVeskOk;
}

// The new base copy of a delta: an inode of the Diff folder, kind 3.
InodeRecord* CreateBaseCopy(int32_t drive, const InodeRecord& master, const InodeRecord& delta) {
  NewInodeFields f;
  f.sync_flag_bits = kSyncNotOnServer | kSyncLocalOnly;
  f.key_word = master.key_word;
  f.version = delta.version;
  f.base_version = delta.base_version;
  f.diff_type = kDiffLocalBase;
  return CreateNamedDiffInode(drive, &f);
}

}  // namespace

[[nodiscard]] ResultCode PostRemoteUpdate(uint32_t group_id, const Guid& group_guid,
                                          uint32_t diff_inode, int64_t diff_file_id) {
  return platform::GuardedCall<ResultCode>(kVeskError, [&]() -> ResultCode {
    const int32_t drive = GetDriveIndexByGroupId(group_id);
    if (!IsDriveIndex(drive)) return kVeskError;
    RemoteUpdateDiffItem* r = AllocWorkItemOf<RemoteUpdateDiffItem>();
    if (r == nullptr) return kVeskNoMoreMemory;
    r->item.kind = kWorkRemoteUpdateDiff;
    r->item.handler = RemoteUpdateDiffFunc;
    r->item.drive_index = drive;
    r->item.container = kDiffContainer;
    r->item.enqueue_tick = platform::GetClock().TickCount();
    r->group_id = group_id;
    std::memcpy(r->group_guid, &group_guid, sizeof(r->group_guid));
    r->diff_file_id = diff_file_id;
    r->diff_inode = diff_inode;
    if (PostWorkItem(&r->item) == 1) return kVeskOk;
    ReleaseWorkItem(&r->item);
    return kVeskError;
  });
}

void RemoteUpdateDiffFunc(WorkItem* item) {
  RemoteUpdateDiffItem* r = WorkItemAs<RemoteUpdateDiffItem>(item);
  const int32_t drive = item->drive_index;
  DriveContext* context = GetDriveContext(drive);
  ResultCode rc = kVeskError;
  if (context != nullptr && context->GroupID.load() == r->group_id) {
    LoadedCoreInode diff(drive, kDiffContainer, r->diff_inode);
    if (diff.get() != nullptr && static_cast<int64_t>(diff.get()->file_id) == r->diff_file_id) {
      LoadedCoreInode master(drive, kMainContainer, diff.get()->master_inode);
      if (master.get() != nullptr) {
        uint32_t version = 0;
        uint32_t kind = kDiffDelta;
        rc = ApplyRemoteDiffChain(drive, diff.get(), &version, &kind, r->force != 0);
        if (rc == kVeskOk) {
          SetMasterDiffState(drive, master.get(), kind, version, true);
          SetSyncFlags(master.get(), kSyncDataComplete);
          std::u16string name;
          {
            HeldNode node(drive, kMainContainer, [&] {
              return McbOfInode(drive, kMainContainer, master.get()->inode_number);
            });
            if (node.get() != nullptr) name = node.get()->name;
          }
          SendStatusMsg(drive, SM_FileSyncFin, name);
        }
      }
    }
  }
  if (rc == kVeskDeny) {
    r->force = 1;
    RequeueWorkItem(ProcessWorkQueue(), item, kApplyRetryMs);
    return;
  }
  if (rc == kVeskPending) {
    RequeueWorkItem(ProcessWorkQueue(), item, kApplyRetryMs);
    return;
  }
  ReleaseWorkItem(item);
}

[[nodiscard]] ResultCode ApplyRemoteDiffChain(int32_t drive, InodeRecord* diff,
                                              uint32_t* applied_version, uint32_t* applied_kind,
                                              bool force) {
  return platform::GuardedCall<ResultCode>(kVeskError, [&]() -> ResultCode {
    if (!force && (LoadSyncFlags(diff) & kSyncApplied) != 0) return kVeskOk;
    LoadedCoreInode master(drive, kMainContainer, diff->master_inode);
    if (master.get() == nullptr || !DiffBelongsTo(*diff, *master.get())) return kVeskError;
    ResultCode rc = CheckNoLocalChange(drive, master.get(), diff);
    if (rc != kVeskOk) return rc;
    if (diff->diff_type == kDiffFull) {
      if (SupersededFullCopy(drive, *master.get(), *diff)) return kVeskError;
      rc = ApplyFullDiff(drive, master.get(), diff);
      *applied_version = diff->version;
      *applied_kind = kDiffFull;
    } else if (diff->diff_type == kDiffDelta) {
      rc = ApplyDelta(drive, master.get(), diff, applied_version);
      *applied_kind = kDiffDelta;
    } else {
      return kVeskError;
    }
    if (rc == kVeskOk)
      NotifyMasterChanged(drive, master.get()->inode_number, platform::kShcneUpdateItem);
    return rc;
  });
}

[[nodiscard]] ResultCode ApplyFullDiff(int32_t drive, InodeRecord* master, InodeRecord* full) {
  const uint32_t version_seen = master->version;
  DriveItemRemover* remover = GetDriveItemRemover();
  MasterOnDrive file(drive, master->inode_number);
  if (remover == nullptr || !file.has_path) return kVeskDeny;
  ResultCode rc = kVeskOk;
  const DriveCallResult replaced = ReplaceThroughDrive(*remover, master, file.path, [&] {
    if (LocalChangeSince(file, master, version_seen)) {
      rc = kVeskPending;  // the build of that change decides: a conflict or not
      return;
    }
    const uint32_t slot = static_cast<uint32_t>(drive);
    if (master->diff_inode != full->inode_number &&
        veskLinkInode(slot, master->inode_number, full->inode_number) != kVeskOk) {
      rc = kVeskError;
      return;
    }
    // The chain takes the copy's length. A block past the copy's end (the
    // file emptied or shortened elsewhere) would be handed to a copy that has
    // no such block, and a later write there would find its data nowhere.
    if (SetMasterBlockCount(drive, *master, full->address_count) != kVeskOk) {
      rc = kVeskError;
      return;
    }
    SetMasterSize(drive, master, full->size);
    HandMasterToDiff(drive, *master);
    SetSyncFlags(master, kSyncDataComplete);
  });
  if (replaced == DriveCallResult::kNotFound) return kVeskOk;
  if (replaced != DriveCallResult::kOk) return kVeskDeny;
  if (rc == kVeskPending) return rc;
  NotifyPath(platform::kShcneDelete, file.path);
  if (rc == kVeskOk) NotifyPath(platform::kShcneCreate, file.path);
  return rc;
}

[[nodiscard]] ResultCode RemoteUpdateLocalDiff(int32_t drive, InodeRecord* master,
                                               InodeRecord* delta_inode) {
  return platform::GuardedCall<ResultCode>(kVeskError, [&]() -> ResultCode {
    DriveContext* context = GetDriveContext(drive);
    DriveItemRemover* remover = GetDriveItemRemover();
    const uint32_t version_seen = master->version;
    MasterOnDrive file(drive, master->inode_number);
    if (context == nullptr || remover == nullptr || !file.has_path) return kVeskDeny;
    if (remover->OpenExclusive(file.path) != DriveCallResult::kOk) return kVeskDeny;
    bool open = true;
    auto close = [&] {
      if (open) remover->CloseExclusive(file.path);
      open = false;
    };
    HeldNode delta_node(drive, kDiffContainer, [&] {
      return McbOfInode(drive, kDiffContainer, delta_inode->inode_number);
    });
    delta_node.Lock("_RemoteUpdateLocalDiff2", __LINE__);
    ResultCode rc = kVeskError;
    uint32_t old_base = master->diff_inode;
    bool old_base_is_copy = false;
    InodeRecord* target = nullptr;
    {
      LoadedCoreInode base(drive, kDiffContainer, old_base);
      if (base.get() == nullptr) {
        close();
        return kVeskPending;
      }
      old_base_is_copy = base.get()->diff_type == kDiffLocalBase;
      if (delta_inode->base_version != base.get()->version) {
        close();
        // Marked while it is still the received delta: the collision may
        // drop it for the entry that takes the server's identity, and that
        // entry's own diff inode may then be made under the same number.
        SetSyncFlags(delta_inode, kSyncApplied);
        const uint32_t collided = delta_inode->inode_number;
        const int32_t server_version = static_cast<int32_t>(delta_inode->version);
        delta_node.Unlock();
        LogIfFailed(ProcessCollision(drive, collided, server_version),
                    "conflict copy of a file changed here and on the server");
        return kVeskError;
      }
      target = CreateBaseCopy(drive, *master, *delta_inode);
      if (target != nullptr) {
        const uint32_t slot = static_cast<uint32_t>(drive);
        delta::ContainerBlockSource from({slot, kDiffContainer, old_base}, context->cipher);
        delta::ContainerBlockSource changes({slot, kDiffContainer, delta_inode->inode_number},
                                            context->cipher);
        delta::ContainerBlockSink into({slot, kDiffContainer, target->inode_number},
                                       context->cipher, {});
        // A stored-block copy of the base first: the delta then only writes
        // what changed.
        uint64_t size = 0;
        rc = veskCopyInode(slot, kDiffContainer, old_base, kDiffContainer, target->inode_number,
                           context->cipher);
        if (rc == kVeskOk) rc = delta::ApplyDiffFileOverBase(from, changes, into, {}, &size);
      }
    }
    close();
    if (target == nullptr || rc != kVeskOk) {
      if (target != nullptr)
        LogIfFailed(DeleteDiffInode(drive, target->inode_number),
                    "dropping an unfinished base copy");
      SetSyncFlags(delta_inode, kSyncApplied);
      return kVeskError;
    }
    // The exclusive open has ended and the hold is not taken yet: a writer
    // may have come in between.
    const DriveCallResult replaced = ReplaceThroughDrive(*remover, master, file.path, [&] {
      if (LocalChangeSince(file, master, version_seen)) {
        rc = kVeskPending;
        return;
      }
      const uint32_t slot = static_cast<uint32_t>(drive);
      rc = veskLinkInode(slot, master->inode_number, target->inode_number);
      if (rc == kVeskOk) rc = SetMasterBlockCount(drive, *master, target->address_count);
      if (rc != kVeskOk) return;
      HandMasterToDiff(drive, *master);
      SetMasterSize(drive, master, target->size);
      target->fill_position = kMadeHere;
    });
    if (replaced != DriveCallResult::kOk) {
      LogIfFailed(DeleteDiffInode(drive, target->inode_number),
                  "dropping a base copy that replaced nothing");
      SetSyncFlags(delta_inode, kSyncApplied);
      return replaced == DriveCallResult::kNotFound ? kVeskError : kVeskDeny;
    }
    if (rc == kVeskPending) {  // nothing replaced; asked again after the change's build
      LogIfFailed(DeleteDiffInode(drive, target->inode_number),
                  "dropping a base copy that replaced nothing");
      return rc;
    }
    NotifyPath(platform::kShcneDelete, file.path);
    if (rc == kVeskOk) {
      if (old_base_is_copy)
        LogIfFailed(DeleteDiffInode(drive, old_base), "dropping a replaced base copy");
      NotifyPath(platform::kShcneCreate, file.path);
    }
    SetSyncFlags(delta_inode, kSyncApplied);
    return rc;
  });
}

}  // namespace vesk::client
