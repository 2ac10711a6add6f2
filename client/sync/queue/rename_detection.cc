#include "client/sync/queue/rename_detection.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/queue/local_create.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/sync/work/held_node.h"
#include "client/sync/work/work_item.h"
#include "client/volume/drive_context.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "platform/fsd_records.h"

namespace vesk::client {
namespace {

// The queue of `drive` when its store is open, else none.
CmdQueueState* OpenQueueOf(int32_t drive) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr || context->cmd_queue == nullptr || !context->cmd_queue->store.is_open()) {
    return nullptr;
  }
  return context->cmd_queue;
}

[[nodiscard]] ResultCode Record(int32_t drive, int32_t kind, const core::InodeRecord* inode,
                                std::u16string_view first, std::u16string_view second) {
  return platform::GuardedCall(kVeskError, [&] {
    CmdQueueState* queue = OpenQueueOf(drive);
    if (queue == nullptr || inode == nullptr) return kVeskError;
    DriveContext* context = GetDriveContext(drive);
    Guid file_guid;
    std::memcpy(&file_guid, inode->guid, sizeof(file_guid));
    return queue->store.DiffSetInsert(kind, first, second, inode->inode_number,
                                      UuidToStr36(file_guid), UuidToStr36(context->group_guid),
                                      context->GroupID.load(std::memory_order_acquire),
                                      platform::GetClock().TickCount64());
  });
}

// The child of `parent`'s node whose record carries exactly `guid`, walked
// under the container's tree lock.
core::InodeRecord* ChildWithGuid(int32_t drive, int32_t container, Mcb* parent, const Guid& guid) {
  std::recursive_mutex* tree_lock = TreeLock(drive, container);
  if (tree_lock == nullptr || parent == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(*tree_lock);
  for (Mcb* child = parent->first_child; child != nullptr; child = child->next_sibling) {
    if (child->record != nullptr && std::memcmp(child->record->guid, &guid, sizeof(guid)) == 0) {
      return child->record;
    }
  }
  return nullptr;
}

// The file of `guid` beside `renamed`, else in the Diff folder; none when
// it is in neither.
core::InodeRecord* FileOfRecord(int32_t drive, const core::InodeRecord* renamed, const Guid& guid) {
  // Beside the renamed file.
  core::InodeRecord* found = nullptr;
  {
    std::recursive_mutex* tree_lock = TreeLock(drive, kMainContainer);
    if (tree_lock == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(*tree_lock);
    Mcb* node = McbOfInode(drive, kMainContainer, renamed->inode_number);
    if (node != nullptr && node->parent != nullptr) {
      found = ChildWithGuid(drive, kMainContainer, node->parent, guid);
    }
  }
  if (found != nullptr) return found;

  // In the Diff folder, where a file deleted with its versions waits.
  DriveContext* context = GetDriveContext(drive);
  int32_t folder_inode = context->special_folders[kSpecialDiffFolder].load();
  if (folder_inode <= 0) return nullptr;
  LoadedCoreInode folder(drive, kDiffContainer, static_cast<uint32_t>(folder_inode));
  if (folder.get() == nullptr) return nullptr;
  std::recursive_mutex* tree_lock = TreeLock(drive, kDiffContainer);
  if (tree_lock == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(*tree_lock);
  return ChildWithGuid(drive, kDiffContainer,
                       McbOfInode(drive, kDiffContainer, static_cast<uint32_t>(folder_inode)),
                       guid);
}

core::InodeRecord* FindDeleted(int32_t drive, const core::InodeRecord* renamed,
                               std::u16string_view path) {
  CmdQueueState* queue = OpenQueueOf(drive);
  if (queue == nullptr || renamed == nullptr) return nullptr;
  std::lock_guard<std::mutex> diff_set_guard(queue->diff_set_lock);
  std::optional<std::string> uuid;
  int32_t kind = 0;
  const uint64_t now = platform::GetClock().TickCount64();
  if (queue->store.DiffSetTakeByName(path, now, &uuid, &kind) != kVeskOk || !uuid) return nullptr;
  Guid guid;
  core::InodeRecord* found =
      UuidFromStr(*uuid, &guid) ? FileOfRecord(drive, renamed, guid) : nullptr;
  if (found == nullptr && kind == kDiffSetDelete) {
    // No file is left to take the identity (one deleted while open is gone
    // at its last close, and kept no copy): the lookup has used the record
    // up, but the deletion stays on record, under no path, as the mark of a
    // server delete still to decide. The decision after the window drops
    // it; a process stopped before then decides it at its next start, and
    // meanwhile a create refused for the name waits for that delete.
    DriveContext* context = GetDriveContext(drive);
    LogIfFailed(queue->store.DiffSetInsert(kDiffSetDelete, u"", u"none", core::kNoInode, *uuid,
                                           UuidToStr36(context->group_guid),
                                           context->GroupID.load(std::memory_order_acquire), now),
                "keeping an unclaimed deletion on record");
  }
  return found;
}

// How long after the window the decision runs: a lookup at the window's
// last millisecond must be over by then.
constexpr uint32_t kDeleteDecisionMarginMs = 1000;

// The server's delete of a file deleted with a kept copy, held back until
// no rename can take the file's identity any more.
struct DeleteDecisionItem {
  WorkItem item;  // first
  uint32_t group_id;
  uint32_t inode_no;
  uint64_t file_id;
  uint64_t size;
  uint8_t guid[16];
};

// Queues the server's delete of `gone` unless a rename gave its identity to a
// file of the main tree, then drops its deletion record: the delete is
// decided. A delete queued again after a crash between the two steps
// replaces the first (the builder drops the file's waiting rows). False
// when the delete could not be queued: the record stays.
bool DecideOn(int32_t drive, uint32_t group_id, const core::InodeRecord& gone) {
  CmdQueueState* queue = OpenQueueOf(drive);
  if (queue == nullptr) return false;
  std::lock_guard<std::mutex> diff_set_guard(queue->diff_set_lock);
  const Guid guid = GuidOf(gone.guid);
  // A rename took the identity: the file lives on under another inode. A
  // file deleted while open, which the driver hides until its last close,
  // still carries the identity it kept for the window: it is gone all the
  // same.
  bool taken = false;
  {
    HeldNode node(drive, kMainContainer,
                  [&] { return FindMcbByFileUuid(drive, kMainContainer, guid); });
    if (node.get() != nullptr) {
      std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
      taken = !node.get()->name.starts_with(platform::kPendingDeletePrefix16);
    }
  }
  platform::DebugTrace("rename", "drive %d: delete of file %llu decided: %s", drive,
                       static_cast<unsigned long long>(gone.file_id),
                       taken ? "a rename took it" : "queued");
  if (!taken) {
    if (QueueDeleteFileCmdOn(*GetDriveContext(drive), kMainContainer, gone, group_id) != kVeskOk) {
      platform::DebugOutput("rename", "drive %d: the delete of an unclaimed file is not queued",
                            drive);
      return false;  // the record stays: the next start tries again
    }
  }
  LogIfFailed(queue->store.DiffSetDropDeletions(UuidToStr36(guid)), "drop of a deletion record");
  return true;
}

void DecideDelete(WorkItem* item) {
  const DeleteDecisionItem* d = WorkItemAs<DeleteDecisionItem>(item);
  platform::GuardedCall([&] {
    const int32_t drive = item->drive_index;
    DriveContext* context = GetDriveContext(drive);
    // Unmounted or remounted since: the volume it was meant for is gone (a
    // remount decides its records at the start of its queue).
    if (context == nullptr || context->GroupID.load(std::memory_order_acquire) != d->group_id) {
      return;
    }
    core::InodeRecord gone{};
    std::memcpy(gone.guid, d->guid, sizeof(gone.guid));
    gone.file_id = d->file_id;
    gone.size = d->size;
    gone.inode_number = d->inode_no;
    (void)DecideOn(drive, d->group_id, gone);
  });
  ReleaseWorkItem(item);
}

// Queues the decision for just after the window in which a rename may still
// find the record.
void PostDeleteDecision(int32_t drive, const core::InodeRecord& inode) {
  DriveContext* context = GetDriveContext(drive);
  DeleteDecisionItem* d = AllocWorkItemOf<DeleteDecisionItem>();
  if (context == nullptr || d == nullptr) {
    if (d != nullptr) ReleaseWorkItem(&d->item);
    return;
  }
  d->item.kind = kWorkDeleteDecision;
  d->item.handler = DecideDelete;
  d->item.drive_index = drive;
  d->item.enqueue_tick = platform::GetClock().TickCount();
  d->item.delay_ms = static_cast<uint32_t>(kDiffSetWindowMs) + kDeleteDecisionMarginMs;
  d->group_id = context->GroupID.load(std::memory_order_acquire);
  d->inode_no = inode.inode_number;
  d->file_id = inode.file_id;
  d->size = inode.size;
  std::memcpy(d->guid, inode.guid, sizeof(d->guid));
  if (PostWorkItem(&d->item) != 1) {
    platform::DebugOutput("rename", "drive %d: the delete of inode %u is not queued", drive,
                          d->inode_no);
    ReleaseWorkItem(&d->item);
  }
}

// Per drive, the GUIDs QueueUndecidedDeletes could not name a server item
// for; the first tree merge takes them.
struct DeletedWithoutId {
  std::mutex lock;
  std::map<int32_t, std::vector<Guid>> files;
};
DeletedWithoutId& TheDeletedWithoutId() {
  static DeletedWithoutId deleted;
  return deleted;
}

void NoteDeletedWithoutId(int32_t drive, const Guid& guid) {
  DeletedWithoutId& deleted = TheDeletedWithoutId();
  std::lock_guard<std::mutex> guard(deleted.lock);
  deleted.files[drive].push_back(guid);
}

}  // namespace

std::vector<Guid> TakeDeletedWithoutId(int32_t drive) {
  DeletedWithoutId& deleted = TheDeletedWithoutId();
  std::lock_guard<std::mutex> guard(deleted.lock);
  std::vector<Guid> out;
  auto it = deleted.files.find(drive);
  if (it != deleted.files.end()) {
    out = std::move(it->second);
    deleted.files.erase(it);
  }
  return out;
}

[[nodiscard]] ResultCode DiffSetAddDelete(int32_t drive, const core::InodeRecord* inode,
                                          std::u16string_view path) {
  const ResultCode recorded = Record(drive, kDiffSetDelete, inode, path, u"none");
  // A file the server knows must leave it too, unless a rename takes it
  // back; one never announced leaves nothing there.
  if (recorded == kVeskOk && (LoadSyncFlags(inode) & kSyncNeverSent) == 0) {
    platform::GuardedCall([&] { PostDeleteDecision(drive, *inode); });
  }
  return recorded;
}

ResultCode QueueUndecidedDeletes(DriveContext* context, std::vector<std::string>* undecided) {
  return platform::GuardedCall(kVeskError, [&] {
    const int32_t drive = context->fs_params.drive_slot;
    // Trees and queue are reached through the volume table.
    if (GetDriveContext(drive) != context) return kVeskError;
    CmdQueueState* queue = OpenQueueOf(drive);
    if (queue == nullptr) return kVeskError;
    const std::string volume = UuidToStr36(context->group_guid);
    std::vector<DiffSetDeletion> records;
    if (queue->store.DiffSetDeletions(&records) != kVeskOk) return kVeskError;
    for (const DiffSetDeletion& record : records) {
      Guid guid;
      if (record.group_uuid != volume || !UuidFromStr(record.file_uuid, &guid)) continue;
      // The kept copy in the second container still carries the server's id
      // of the deleted file; without it there is nothing to name there.
      Mcb* kept = FindMcbByFileUuid(drive, kDiffContainer, guid);
      // A file deleted while open keeps its id in the main tree instead.
      if (kept == nullptr) kept = FindMcbByFileUuid(drive, kMainContainer, guid);
      platform::DebugTrace("rename", "drive %d: undecided delete of %s: %s, file %llu", drive,
                           record.file_uuid.c_str(), kept == nullptr ? "no copy" : "copy",
                           kept != nullptr && kept->record != nullptr
                               ? static_cast<unsigned long long>(kept->record->file_id)
                               : 0ull);
      if (kept == nullptr) {
        NoteDeletedWithoutId(drive, guid);
        continue;
      }
      if (kept->record == nullptr || kept->record->file_id == 0) continue;
      core::InodeRecord gone{};
      std::memcpy(gone.guid, &guid, sizeof(gone.guid));
      gone.file_id = kept->record->file_id;
      gone.size = kept->record->size;
      gone.inode_number = core::kNoInode;
      // The volume's group is published only once the mount is complete.
      if (!DecideOn(drive, record.group_id, gone) && undecided != nullptr) {
        undecided->push_back(record.file_uuid);
      }
    }
    return kVeskOk;
  });
}

std::vector<Guid> UndecidedDeletions(int32_t drive) {
  std::vector<Guid> out;
  platform::GuardedCall([&] {
    DriveContext* context = GetDriveContext(drive);
    CmdQueueState* queue = OpenQueueOf(drive);
    std::vector<DiffSetDeletion> records;
    if (context == nullptr || queue == nullptr ||
        queue->store.DiffSetDeletions(&records) != kVeskOk) {
      return;
    }
    const std::string volume = UuidToStr36(context->group_guid);
    for (const DiffSetDeletion& record : records) {
      Guid guid;
      if (record.group_uuid == volume && UuidFromStr(record.file_uuid, &guid)) out.push_back(guid);
    }
  });
  return out;
}

bool IsKeptDeletedCopy(const core::InodeRecord& diff) {
  constexpr uint32_t kKeptCopy = kSyncMarkedForDeletion | kSyncNeverSent;
  static constexpr uint8_t kNoGuid[sizeof(diff.master_guid)] = {};
  return (LoadSyncFlags(&diff) & kKeptCopy) == kKeptCopy &&
         std::memcmp(diff.master_guid, kNoGuid, sizeof(kNoGuid)) == 0;
}

[[nodiscard]] ResultCode DiffSetAddRename(int32_t drive, const core::InodeRecord* inode,
                                          std::u16string_view old_path,
                                          std::u16string_view new_name) {
  return Record(drive, kDiffSetRename, inode, old_path, new_name);
}

core::InodeRecord* DiffSetFindDeleted(int32_t drive, const core::InodeRecord* renamed,
                                      std::u16string_view path) {
  return platform::GuardedCall(static_cast<core::InodeRecord*>(nullptr),
                               [&] { return FindDeleted(drive, renamed, path); });
}

}  // namespace vesk::client
