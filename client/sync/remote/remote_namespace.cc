#include "client/sync/remote/remote_namespace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/channel/shell_notices.h"
#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/queue/taken_name.h"
#include "client/sync/remote/remote_notice.h"
#include "client/sync/remote/unsent_rescue.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/sync/work/held_node.h"
#include "client/sync/work/work_item.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/drive_subtree.h"
#include "client/volume/entry_name.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_path.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "client/volume/volume_table.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/shell_notify.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

using platform::DebugOutput;

constexpr char kTag[] = "RemoteNamespace";
// Longest extension a conflict name keeps, '.' included.
constexpr size_t kMaxConflictExtension = 31;
// Names a create tries before it gives up on a conflict name.
constexpr int kMaxConflictCounter = 99;

// Kind 6. The name is a heap copy the item owns.
struct RemoteCreateItem {
  WorkItem item;
  char16_t* name;
  uint16_t name_length;
  int32_t group_id;
  Guid group_guid;
  int64_t file_id;
  Guid file_guid;
  int64_t parent_id;
  Guid parent_guid;
  int32_t fs_flags;
  int32_t vesk_flags;
  uint64_t creation_time;
  uint64_t access_time;
  uint64_t write_time;
  uint64_t change_time;
  int64_t file_size;
  int32_t version;
  int64_t key;
  uint32_t attempts;
  uint32_t name_attempts;  // waits for a server item of this drive to leave the name
};

// Kind 1.
struct RemoteDeleteItem {
  WorkItem item;
  int32_t group_id;
  int64_t file_id;
  Guid file_guid;
  uint32_t attempts;
};

// Kind 7.
struct RemoteRenameItem {
  WorkItem item;
  char16_t* name;
  uint16_t name_length;
  int32_t group_id;
  int64_t file_id;
  int64_t parent_id;
  uint32_t attempts;
  // When the notice came, the file owed the server a rename of its own.
  bool own_rename_owed;
  // Asked by a tree merge, not by a notice: a failure asks no refresh (the
  // merge is one, and would ask again each time while the cause lasts).
  bool from_merge;
};

// A heap copy of `name`, none when memory is exhausted.
char16_t* CopyName(std::u16string_view name) {
  auto* copy = static_cast<char16_t*>(std::malloc((name.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return nullptr;
  std::copy(name.begin(), name.end(), copy);
  copy[name.size()] = 0;
  return copy;
}

template <typename T>
void ReleaseNamedItem(WorkItem* item) {
  std::free(WorkItemAs<T>(item)->name);
  FreeWorkItemBlock(item);
}

template <typename T>
std::u16string_view ItemName(const T* item) {
  return {item->name, item->name_length};
}

void PostOrFree(WorkItem* item) {
  item->enqueue_tick = platform::GetClock().TickCount();
  if (PostWorkItem(item) == 0) ReleaseWorkItem(item);
}

// True while the item's volume is still the one it was queued for.
bool SameVolume(const WorkItem* item, int32_t group_id) {
  DriveContext* context = GetDriveContext(item->drive_index);
  return context != nullptr && group_id != 0 &&
         context->GroupID.load() == static_cast<uint32_t>(group_id);
}

// Tells the shell about `node` (main container) once the tree lock is left.
void NotifyNode(int32_t drive, Mcb* node, uint32_t event) {
  std::u16string path;
  if (GetMcbPath(drive, kMainContainer, core::kRootInode, node, &path) != kVeskOk) return;
  NotifyShellChange(path, event, u"");
}

// Asks for a refresh of the drive's tree: a notice could not be applied as
// it stands, and the server's tree tells where the item is now.
void AskForTreeRefresh(int32_t drive, int32_t group_id, const char* why) {
  DebugOutput(kTag, "drive %d: tree refresh after %s", drive, why);
  RequestTreeRefresh(drive, static_cast<uint32_t>(group_id));
}

Mcb* ChildByName(int32_t drive, Mcb* parent, std::u16string_view name) {
  std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
  return FindChildMcbByName(drive, kMainContainer, parent, name);
}

// A server item comes to `name` in folder `folder_id`: an item made here
// that holds the name and is still to reach the server gives it up (see
// GiveNameToServerItem). True when it did. The caller holds no spin lock.
bool TakeNameFromUnsentItem(int32_t drive, int64_t folder_id, std::u16string_view name) {
  uint32_t holder = core::kNoInode;
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
    Mcb* folder = FindMcbByFileId(drive, kMainContainer, static_cast<uint64_t>(folder_id));
    if (folder == nullptr || folder->detached()) return false;
    Mcb* found = FindChildMcbByName(drive, kMainContainer, folder, name);
    if (found == nullptr || found->detached()) return false;
    holder = found->inode_number;
  }
  return GiveNameToServerItem(drive, holder);
}

void LocalCreateFunc(WorkItem* work) {
  auto* item = WorkItemAs<RemoteCreateItem>(work);
  const int32_t drive = work->drive_index;
  if (!SameVolume(work, item->group_id)) return ReleaseWorkItem(work);
  HeldNode parent(drive, kMainContainer, [&] {
    return FindMcbByFileId(drive, kMainContainer, static_cast<uint64_t>(item->parent_id));
  });
  if (parent.get() == nullptr || parent.get()->detached()) {
    platform::DebugTrace(kTag, "drive %d: create of file %lld waits for folder %lld (try %u)",
                         drive, static_cast<long long>(item->file_id),
                         static_cast<long long>(item->parent_id), item->attempts + 1);
    // The folder may not be here yet, or not any more for a while: a tree
    // merge can bring it back (a folder we deleted that another device had
    // moved away first), and a merge from an answer read before this item
    // existed would never make the item itself. So the notice waits for its
    // folder, within the bound.
    if (++item->attempts >= kRemoteCreateAttempts) {
      DebugOutput(kTag,
                  "drive %d: no folder for remote create of file %lld %u times; left to "
                  "a tree refresh",
                  drive, static_cast<long long>(item->file_id), item->attempts);
      // Nothing else may ever ask for one: the server's item would stay
      // missing here until an unrelated refresh.
      RequestTreeRefresh(drive, static_cast<uint32_t>(item->group_id));
      return ReleaseWorkItem(work);
    }
    RequeueWorkItem(ProcessWorkQueue(), work, kRemoteRetryDelayMs);
    return;
  }
  parent.Lock("LocalCreateFunc", __LINE__);

  std::u16string name(ItemName(item));
  Mcb* holder = ChildByName(drive, parent.get(), name);
  if (holder != nullptr && !SameGuid(holder->record, item->file_guid)) {
    // The same name made here at about the same time, still on its way to
    // the server: the server's item was first, and keeps the name here too.
    parent.Unlock();
    const bool given = TakeNameFromUnsentItem(drive, item->parent_id, name);
    parent.Lock("LocalCreateFunc", __LINE__);
    if (parent.get()->detached()) {
      AskForTreeRefresh(drive, item->group_id, "a create whose folder went");
      return ReleaseWorkItem(work);
    }
    holder = ChildByName(drive, parent.get(), name);  // looked up again: the lock was left
    if (given && holder != nullptr) {
      platform::DebugTrace(kTag, "drive %d: create of file %lld: the name was taken again", drive,
                           static_cast<long long>(item->file_id));
    }
  }
  if (holder != nullptr) {
    if (SameGuid(holder->record, item->file_guid)) {
      platform::DebugTrace(kTag, "drive %d: create of file %lld: inode %u has it already", drive,
                           static_cast<long long>(item->file_id), holder->inode_number);
      return ReleaseWorkItem(work);
    }
    if (holder->record != nullptr && holder->record->file_id != 0 &&
        item->name_attempts < kRemoteCreateNameWaits) {
      // Another server item holds the name here, which the server gave to
      // this one: its delete or rename is on its way (a delete notice waits
      // a moment before it runs). This create waits for it, within bounds.
      ++item->name_attempts;
      platform::DebugTrace(kTag, "drive %d: create of file %lld waits for its name (try %u)", drive,
                           static_cast<long long>(item->file_id), item->name_attempts);
      parent.Unlock();
      RequeueWorkItem(ProcessWorkQueue(), work, kRemoteRetryDelayMs);
      return;
    }
    // Another file holds the name: the server's file takes a conflict name,
    // with a counter when that is taken too, so it is never lost.
    const platform::LocalTime now = platform::ToLocalTime(platform::GetClock().FileTimeNow());
    int counter = 1;
    do {
      name = ConflictName(ItemName(item), now, counter);
    } while (ChildByName(drive, parent.get(), name) != nullptr && ++counter <= kMaxConflictCounter);
    if (counter > kMaxConflictCounter) {
      DebugOutput(kTag, "drive %d: no free conflict name for a remote create", drive);
      return ReleaseWorkItem(work);
    }
  }

  NewInodeFields fields;
  fields.creation_time = item->creation_time;
  fields.access_time = item->access_time;
  fields.write_time = item->write_time;
  fields.attributes = static_cast<uint8_t>(item->fs_flags & 0xFF);
  const bool directory = (fields.attributes & core::kAttributeDirectory) != 0;
  fields.size = directory ? 0 : static_cast<uint64_t>(std::max<int64_t>(item->file_size, 0));
  fields.file_id = static_cast<uint64_t>(item->file_id);
  fields.guid = item->file_guid;
  fields.server_flag_bits = static_cast<uint32_t>(item->vesk_flags);
  fields.key_word = static_cast<uint32_t>(item->key);
  fields.version = static_cast<uint32_t>(item->version);
  fields.base_version = static_cast<uint32_t>(item->version);
  if (!directory) fields.sync_flag_bits = fields.size != 0 ? kSyncNoDiffInode : kSyncNewerOnServer;
  Mcb* made = InternalCreateInode(drive, kMainContainer, parent.get()->record, name, fields);
  parent.Unlock();
  if (made == nullptr) {
    DebugOutput(kTag, "drive %d: remote create failed", drive);
  } else {
    platform::DebugTrace(kTag, "drive %d: create of file %lld v%d made inode %u in folder %lld%s",
                         drive, static_cast<long long>(item->file_id), item->version,
                         made->inode_number, static_cast<long long>(item->parent_id),
                         holder != nullptr ? " under a conflict name" : "");
    HeldNode node(drive, kMainContainer, [&] { return made->detached() ? nullptr : made; });
    if (node.get() != nullptr) {
      NotifyNode(drive, node.get(), directory ? platform::kShcneMkdir : platform::kShcneCreate);
    }
    // While this notice waited for its folder, the notices that followed it
    // (a delete, a rename, a move of the item) found nothing here and were
    // dropped: the item made from the old notice may be stale.
    if (item->attempts > 0 || item->name_attempts > 0) {
      AskForTreeRefresh(drive, item->group_id, "a create that waited");
    }
  }
  ReleaseWorkItem(work);
}

void RemoteDeleteFunc(WorkItem* work) {
  auto* item = WorkItemAs<RemoteDeleteItem>(work);
  const int32_t drive = work->drive_index;
  const int32_t container = work->container;
  if (!SameVolume(work, item->group_id)) return ReleaseWorkItem(work);
  HeldNode node(drive, container, [&] {
    return FindMcbByFileId(drive, container, static_cast<uint64_t>(item->file_id));
  });
  if (node.get() == nullptr || node.get()->detached()) {
    platform::DebugTrace(kTag, "drive %d: delete of file %lld (container %d): not here", drive,
                         static_cast<long long>(item->file_id), container);
    return ReleaseWorkItem(work);
  }
  platform::DebugTrace(kTag, "drive %d: delete of file %lld (container %d): inode %u", drive,
                       static_cast<long long>(item->file_id), container, node.get()->inode_number);
  if (node.get()->inode_number == core::kRootInode) {
    DebugOutput(kTag, "drive %d: remote delete of the root refused", drive);
    return ReleaseWorkItem(work);
  }
  if (container == kMainContainer) {
    // What was made or changed here and never reached the server exists
    // only here. What is new moves out to the folder's parent, and its
    // queued create carries it there. What the server had goes with the
    // folder; what may be elsewhere there (a changed file among it) leaves
    // first, and a refresh settles it. A changed file left (the deleted
    // item itself) becomes a new file of its own.
    HeldNode parent(drive, kMainContainer, [&]() -> Mcb* {
      Mcb* p = node.get()->parent;
      return p == nullptr || p == node.get() || p->detached() ? nullptr : p;
    });
    if (parent.get() != nullptr) {
      RescueUnconfirmedItems(drive, item->group_id, node.get(), parent.get());
    }
    KeepChangedFiles(drive, node.get());
    if (parent.get() != nullptr) RescueUnsentItems(drive, node.get(), parent.get());
    if ((LoadSyncFlags(node.get()->record) & kSyncNotOnServer) != 0) {
      platform::DebugTrace(kTag, "drive %d: delete of file %lld: inode %u stays as a new file",
                           drive, static_cast<long long>(item->file_id), node.get()->inode_number);
      return ReleaseWorkItem(work);  // a changed file itself: it stays as a new file
    }
  }
  // Main-container items go through the drive, so the driver sees each
  // delete; the second container has no drive path and is changed directly.
  const ResultCode deleted =
      container == kMainContainer
          ? DeleteSubtreeOnDrive(drive, kMainContainer, core::kRootInode, node.get())
          : InternalDeleteTree(drive, container, node.get(), true);
  platform::DebugTrace(kTag, "drive %d: delete of file %lld: %s", drive,
                       static_cast<long long>(item->file_id),
                       deleted == kVeskOk ? "done" : "failed");
  if (deleted != kVeskOk) {
    // What could not be deleted stays, node included, so that the tree
    // still shows what the container holds; the delete is tried again.
    if (++item->attempts >= kRemoteDeleteAttempts) {
      DebugOutput(kTag, "drive %d: remote delete failed %u times; left to a tree refresh", drive,
                  item->attempts);
      RequestTreeRefresh(drive, static_cast<uint32_t>(item->group_id));
      return ReleaseWorkItem(work);
    }
    RequeueWorkItem(ProcessWorkQueue(), work, kRemoteRetryDelayMs);
    return;
  }
  if (!node.get()->detached()) RemoveMcb(drive, container, node.get());
  ReleaseWorkItem(work);
}

// Whether the file `file_id` owes the server a rename or move of its own (a
// row waiting or being sent). Such a row reaches the server after the
// change a notice reports, so the server ends with our name: applying the
// notice here would leave the drive at a name the server no longer has, and
// our own rename is never told back. The node is marked, so that the queue
// asks for a tree refresh once our rename is answered (it may have been
// refused, or may have reached the server first). The caller holds a pass
// of the volume's gate: the command queue lives as long as it does.
bool OwnRenameOwed(DriveContext* context, int32_t drive, int64_t file_id) {
  CmdQueueState* queue = context->cmd_queue;
  if (queue == nullptr || !queue->store.is_open()) return false;
  Guid guid{};
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
    Mcb* file = FindMcbByFileId(drive, kMainContainer, static_cast<uint64_t>(file_id));
    if (file == nullptr || file->detached() || file->record == nullptr) return false;
    guid = GuidOf(file->record->guid);
  }
  bool owed = false;
  LogIfFailed(queue->store.FindQueuedCommand(guid, CMD_RenameFile, &owed), "queued rename lookup");
  if (!owed) return false;
  std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
  Mcb* file = FindMcbByFileId(drive, kMainContainer, static_cast<uint64_t>(file_id));
  if (file != nullptr && !file->detached()) file->state_flags.fetch_or(kMcbRemoteRenameSkipped);
  return true;
}

void RemoteRenameFunc(WorkItem* work) {
  auto* item = WorkItemAs<RemoteRenameItem>(work);
  const int32_t drive = work->drive_index;
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return ReleaseWorkItem(work);
  GatePass pass(context->gate);
  if (!pass.admitted() || !SameVolume(work, item->group_id)) return ReleaseWorkItem(work);
  // Looked at again now: a rename made locally since the notice came is
  // newer than the notice too.
  if (item->own_rename_owed || OwnRenameOwed(context, drive, item->file_id)) {
    DebugOutput(kTag, "drive %d: remote rename of file %lld left to our own rename", drive,
                static_cast<long long>(item->file_id));
    return ReleaseWorkItem(work);
  }
  uint32_t file_inode = core::kNoInode;
  uint32_t current_parent = core::kNoInode;
  uint32_t new_parent = core::kNoInode;
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
    Mcb* file = FindMcbByFileId(drive, kMainContainer, static_cast<uint64_t>(item->file_id));
    Mcb* parent = FindMcbByFileId(drive, kMainContainer, static_cast<uint64_t>(item->parent_id));
    if (file != nullptr && !file->detached()) {
      file_inode = file->inode_number;
      current_parent = file->record->parent_inode;
      if (parent != nullptr && !parent->detached()) new_parent = parent->inode_number;
    }
  }
  if (file_inode == core::kNoInode || new_parent == core::kNoInode) {
    platform::DebugTrace(kTag, "drive %d: rename of file %lld (inode %d) into folder %lld: %s",
                         drive, static_cast<long long>(item->file_id), static_cast<int>(file_inode),
                         static_cast<long long>(item->parent_id),
                         file_inode == core::kNoInode ? "file not here" : "folder not here");
    // The drive and the server part here for good unless a refresh follows.
    // An item not here may have gone with a folder deleted here that the
    // move took it out of first: the server still has it. An item moved
    // into a folder not here (deleted here, or not made yet) would stay
    // where it is, while the server may delete it with that folder.
    AskForTreeRefresh(drive, item->group_id,
                      file_inode == core::kNoInode ? "a rename of an item not here"
                                                   : "a move into a folder not here");
    return ReleaseWorkItem(work);
  }
  ResultCode result = InternalRenameInode(drive, kMainContainer, file_inode, current_parent,
                                          new_parent, ItemName(item));
  if (result == kVeskItemExisted &&
      TakeNameFromUnsentItem(drive, item->parent_id, ItemName(item))) {
    result = InternalRenameInode(drive, kMainContainer, file_inode, current_parent, new_parent,
                                 ItemName(item));
  }
  platform::DebugTrace(kTag,
                       "drive %d: rename of file %lld (inode %u) from folder inode %u to "
                       "folder %lld (inode %u): %#x",
                       drive, static_cast<long long>(item->file_id), file_inode, current_parent,
                       static_cast<long long>(item->parent_id), new_parent, result);
  if (result == kVeskItemExisted) {
    // Another file holds the name; it may be renamed or deleted soon.
    if (++item->attempts >= kRemoteRenameAttempts) {
      DebugOutput(kTag,
                  "drive %d: remote rename still blocked after %u tries; left to a tree "
                  "refresh",
                  drive, item->attempts);
      if (!item->from_merge) AskForTreeRefresh(drive, item->group_id, "a blocked rename");
      return ReleaseWorkItem(work);
    }
    RequeueWorkItem(ProcessWorkQueue(), work, kRemoteRetryDelayMs);
    return;
  }
  if (result != kVeskOk) {
    // The item stays where it is. A move into its own subtree is refused,
    // and may be so only for now: notices applied in another order than
    // the server's, or a move of ours not yet sent, make it one. The
    // server's tree tells where the item ends; tried again as it stands,
    // this notice could undo a later one.
    DebugOutput(kTag, "drive %d: remote rename failed (%x)", drive, result);
    if (!item->from_merge) AskForTreeRefresh(drive, item->group_id, "a rename that failed here");
  }
  ReleaseWorkItem(work);
}

void PostDeleteItem(int32_t drive, int32_t group_id, int32_t container, int64_t file_id,
                    const Guid& file_guid) {
  auto* item = AllocWorkItemOf<RemoteDeleteItem>();
  if (item == nullptr) return;
  item->item.kind = kWorkRemoteDelete;
  item->item.handler = RemoteDeleteFunc;
  item->item.delay_ms = kRemoteDeleteDelayMs;
  item->item.drive_index = drive;
  item->item.container = container;
  item->group_id = group_id;
  item->file_id = file_id;
  item->file_guid = file_guid;
  PostOrFree(&item->item);
}

void PostRenameItem(int32_t drive, int32_t group_id, int64_t file_id, std::u16string_view name,
                    int64_t parent_id, bool own_rename_owed, bool from_merge) {
  if (!CheckNoticeName(name, "rename") || parent_id == 0) return;
  auto* item = AllocWorkItemOf<RemoteRenameItem>();
  if (item == nullptr) return;
  item->item.kind = kWorkRemoteRename;
  item->item.handler = RemoteRenameFunc;
  item->item.release = ReleaseNamedItem<RemoteRenameItem>;
  item->item.drive_index = drive;
  item->name = CopyName(name);
  item->name_length = static_cast<uint16_t>(name.size());
  item->group_id = group_id;
  item->file_id = file_id;
  item->parent_id = parent_id;
  if (item->name == nullptr) return ReleaseWorkItem(&item->item);
  item->own_rename_owed = own_rename_owed;
  item->from_merge = from_merge;
  PostOrFree(&item->item);
}

}  // namespace

std::u16string ConflictName(std::u16string_view name, const platform::LocalTime& now, int counter) {
  char suffix[48];
  int n = std::snprintf(suffix, sizeof(suffix), "-%02d%02d-%02d.%02d.%02d.%03d", now.month, now.day,
                        now.hour, now.minute, now.second, now.millisecond);
  if (counter > 1) {
    n += std::snprintf(suffix + n, sizeof(suffix) - static_cast<size_t>(n), "-%d", counter);
  }
  std::u16string_view base = name;
  std::u16string_view extension;
  const size_t dot = name.rfind(u'.');
  if (dot != std::u16string_view::npos && dot > 0) {
    base = name.substr(0, dot);
    extension = name.substr(dot, kMaxConflictExtension);
  }
  const size_t room = MaxEntryNameUnits() - extension.size() - static_cast<size_t>(n);
  if (base.size() > room) base = base.substr(0, room);
  std::u16string out(base);
  out.append(suffix, suffix + n);
  out.append(extension);
  return out;
}

void OnMsgCreateFile(const MsgCreateFileArgs& args) {
  const int32_t drive = NoticeDrive(args.head, "create");
  if (drive == kNoDrive || !CheckNoticeName(args.file_name, "create")) return;
  if (args.parent_id == 0) {
    DebugOutput(kTag, "create with ParentID 0 dropped");
    return;
  }
  platform::DebugTrace(kTag, "drive %d: notice: create of file %lld v%d size %lld in folder %lld",
                       drive, static_cast<long long>(args.head.file_id), args.version,
                       static_cast<long long>(args.file_size),
                       static_cast<long long>(args.parent_id));
  auto* item = AllocWorkItemOf<RemoteCreateItem>();
  if (item == nullptr) return;
  item->item.kind = kWorkLocalCreate;
  item->item.handler = LocalCreateFunc;
  item->item.release = ReleaseNamedItem<RemoteCreateItem>;
  item->item.drive_index = drive;
  item->name = CopyName(args.file_name);
  item->name_length = static_cast<uint16_t>(args.file_name.size());
  item->group_id = args.head.group_id;
  item->group_guid = GuidOrZero(args.head.group_uuid);
  item->file_id = args.head.file_id;
  item->file_guid = GuidOrZero(args.head.file_uuid);
  item->parent_id = args.parent_id;
  item->parent_guid = GuidOrZero(args.parent_uuid);
  item->fs_flags = args.fs_flags;
  item->vesk_flags = args.vesk_flags;
  item->creation_time = args.creation_time;
  item->access_time = args.access_time;
  item->write_time = args.write_time;
  item->change_time = args.change_time;
  item->file_size = args.file_size;
  item->version = args.version;
  item->key = args.key;
  if (item->name == nullptr) return ReleaseWorkItem(&item->item);
  PostOrFree(&item->item);
}

void OnMsgDeleteFile(const GuiMsgHead& head) {
  const int32_t drive = NoticeDrive(head, "delete");
  if (drive == kNoDrive) return;
  platform::DebugTrace(kTag, "drive %d: notice: delete of file %lld (container %d)", drive,
                       static_cast<long long>(head.file_id), head.container_id);
  PostDeleteItem(drive, head.group_id, head.container_id, head.file_id, GuidOrZero(head.file_uuid));
}

void PostRemoteDelete(int32_t group_id, const Guid& /*group_guid*/, int32_t container,
                      int64_t file_id, const Guid& file_guid) {
  const int32_t drive = DriveOfGroup(group_id);
  if (drive == kNoDrive || file_id == 0) return;
  if (container != kMainContainer && container != kDiffContainer) return;
  platform::DebugTrace(kTag, "drive %d: merge: delete of file %lld (container %d)", drive,
                       static_cast<long long>(file_id), container);
  PostDeleteItem(drive, group_id, container, file_id, file_guid);
}

void OnMsgRenameFile(const MsgRenameFileArgs& args) {
  const int32_t drive = NoticeDrive(args.head, "rename");
  if (drive == kNoDrive) return;
  // Looked at as soon as the notice comes: our rename's row is deleted once
  // the server has answered it, which may be before the work item runs.
  bool own_rename_owed = false;
  if (DriveContext* context = GetDriveContext(drive); context != nullptr) {
    GatePass pass(context->gate);
    own_rename_owed = pass.admitted() &&
                      context->GroupID.load() == static_cast<uint32_t>(args.head.group_id) &&
                      args.head.group_id != 0 && OwnRenameOwed(context, drive, args.head.file_id);
  }
  platform::DebugTrace(kTag, "drive %d: notice: rename of file %lld into folder %lld%s", drive,
                       static_cast<long long>(args.head.file_id),
                       static_cast<long long>(args.parent_id),
                       own_rename_owed ? " (our own rename is owed)" : "");
  PostRenameItem(drive, args.head.group_id, args.head.file_id, args.new_name, args.parent_id,
                 own_rename_owed, false);
}

void PostRemoteRename(int32_t group_id, const Guid& /*group_guid*/, int64_t file_id,
                      const Guid& /*file_guid*/, std::u16string_view new_name, int64_t parent_id,
                      const Guid& /*parent_guid*/) {
  const int32_t drive = DriveOfGroup(group_id);
  if (drive == kNoDrive || file_id == 0) return;
  platform::DebugTrace(kTag, "drive %d: merge: rename of file %lld into folder %lld", drive,
                       static_cast<long long>(file_id), static_cast<long long>(parent_id));
  // The merge leaves alone every file that owes the server a command.
  PostRenameItem(drive, group_id, file_id, new_name, parent_id, false, true);
}

}  // namespace vesk::client
