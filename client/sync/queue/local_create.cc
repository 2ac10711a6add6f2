#include "client/sync/queue/local_create.h"

#include <cstring>
#include <memory>
#include <string>

#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/volume_table.h"
#include "platform/debug_log.h"

namespace vesk::client {
namespace {

using platform::DebugOutput;

constexpr char kTag[] = "LocalCreate";

// The node of `inode` in `container` when its record carries `guid`.
Mcb* NodeOfInodeWithGuid(int32_t drive, int32_t container, int32_t inode, const Guid& guid) {
  if (inode < 0) return nullptr;
  Mcb* node = McbOfInode(drive, container, static_cast<uint32_t>(inode));
  return node != nullptr && SameGuid(node->record, guid) ? node : nullptr;
}

// The drive of `group_id` and the GUID of `file_uuid`; false when either is
// not to be had.
bool FindDriveAndGuid(int32_t group_id, std::string_view file_uuid, int32_t* drive, Guid* guid) {
  *drive = GetDriveIndexByGroupId(static_cast<uint32_t>(group_id));
  if (!IsDriveIndex(*drive)) return false;
  if (!UuidFromStr(file_uuid, guid)) {
    DebugOutput(kTag, "a malformed file GUID");
    return false;
  }
  return true;
}

// Stores the server's identity in `record` (held under its node's spin
// lock). False when the record already had one.
bool TakeServerId(core::InodeRecord* record, int64_t file_id) {
  if (record->file_id != 0) return false;
  record->file_id = static_cast<uint64_t>(file_id);
  ClearSyncFlags(record, kSyncNotOnServer | kSyncCreateQueued);
  return true;
}

// The local file is gone (deleted, or replaced by a rename over it, while
// its create was out): the server's new item must go too, once. Left there,
// it would hold the name against the file that took the local one's place,
// and no device would ever get content for it.
[[nodiscard]] ResultCode DeleteCreatedItemOfGoneFile(DriveContext& context, int64_t file_id,
                                                     const Guid& guid) {
  bool delete_waits = false;
  if (context.cmd_queue != nullptr) {
    LogIfFailed(context.cmd_queue->store.FindQueuedCommand(guid, CMD_DeleteFile, &delete_waits),
                "queued delete lookup");
  }
  if (delete_waits) return kVeskOk;
  return QueueDeleteFileByIdCmdOn(context, file_id, guid);
}

}  // namespace

[[nodiscard]] ResultCode LocalCreateFile(int32_t group_id, int64_t parent_id,
                                         std::string_view file_uuid, int64_t file_id,
                                         int32_t inode_no, int32_t parent_inode_no) {
  int32_t drive = 0;
  Guid guid{};
  if (file_id == 0 || !FindDriveAndGuid(group_id, file_uuid, &drive, &guid)) return kVeskError;
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return kVeskError;

  // 1. The inode the command was built from, when it is still this file.
  auto file = std::make_unique<HeldNode>(
      drive, 0, [&] { return NodeOfInodeWithGuid(drive, 0, inode_no, guid); });
  // 2. Among the children of its parent (the file may have been renamed).
  if (file->get() == nullptr) {
    HeldNode parent(drive, 0, [&]() -> Mcb* {
      if (parent_inode_no >= 0) {
        Mcb* node = McbOfInode(drive, 0, static_cast<uint32_t>(parent_inode_no));
        if (node != nullptr && node->record != nullptr &&
            node->record->file_id == static_cast<uint64_t>(parent_id)) {
          return node;
        }
      }
      // A lookup by id 0 would find any file the server does not know yet.
      return parent_id != 0 ? FindMcbByFileId(drive, 0, static_cast<uint64_t>(parent_id)) : nullptr;
    });
    if (parent.get() != nullptr) {
      parent.Lock("LocalCreateFile", __LINE__);
      file = std::make_unique<HeldNode>(
          drive, 0, [&] { return FindChildMcbByFileUuid(drive, 0, parent.get(), guid); });
    }
  }
  // 3. Anywhere in the tree (the file may have been moved).
  if (file->get() == nullptr) {
    file = std::make_unique<HeldNode>(drive, 0, [&] { return FindMcbByFileUuid(drive, 0, guid); });
  }

  if (file->get() != nullptr) {
    file->Lock("LocalCreateFile", __LINE__);
    // Checked only under the lock: a delete, or a rename over the file,
    // takes the node out of the tree while it holds that lock, so the
    // node may have gone since the lookup found it.
    core::InodeRecord* record = file->get()->record;
    if (record != nullptr) {
      if (!TakeServerId(record, file_id)) {
        DebugOutput(kTag, "drive %d: inode %u already has a server id", drive,
                    file->get()->inode_number);
      }
      return kVeskOk;
    }
  }
  file.reset();
  return DeleteCreatedItemOfGoneFile(*context, file_id, guid);
}

[[nodiscard]] ResultCode LocalCreateDiffFile(int32_t group_id, std::string_view file_uuid,
                                             int64_t file_id, uint32_t diff_id_low,
                                             uint32_t diff_id_high, int32_t inode_no) {
  int32_t drive = 0;
  Guid guid{};
  if (file_id == 0 || !FindDriveAndGuid(group_id, file_uuid, &drive, &guid)) return kVeskError;
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return kVeskError;

  auto node = std::make_unique<HeldNode>(drive, kDiffContainer, [&] {
    return NodeOfInodeWithGuid(drive, kDiffContainer, inode_no, guid);
  });
  if (node->get() == nullptr) {
    int32_t folder_inode = context->special_folders[kSpecialDiffFolder].load();
    if (folder_inode <= 0) return kVeskError;
    LoadedCoreInode folder(drive, kDiffContainer, static_cast<uint32_t>(folder_inode));
    if (folder.get() == nullptr) return kVeskError;
    node = std::make_unique<HeldNode>(drive, kDiffContainer, [&]() -> Mcb* {
      Mcb* folder_node = McbOfInode(drive, kDiffContainer, static_cast<uint32_t>(folder_inode));
      return folder_node != nullptr
                 ? FindChildMcbByFileUuid(drive, kDiffContainer, folder_node, guid)
                 : nullptr;
    });
  }
  if (node->get() == nullptr) return kVeskOk;

  node->Lock("LocalCreateDiffFile", __LINE__);
  core::InodeRecord* record = node->get()->record;
  if (record == nullptr || !TakeServerId(record, file_id)) {
    DebugOutput(kTag, "drive %d: diff inode %u already has a server id", drive,
                node->get()->inode_number);
    return kVeskOk;
  }
  record->diff_file_id = static_cast<uint64_t>(diff_id_high) << 32 | diff_id_low;
  uint32_t master = record->master_inode;
  bool download = (LoadFlagWord(record) & kFlagDataToSend) == 0;
  node->Unlock();

  std::shared_ptr<const QueueHooks> hooks = GetQueueHooks();
  if (hooks->should_transfer_now && hooks->queue_transfer &&
      hooks->should_transfer_now(drive, master)) {
    hooks->queue_transfer(drive, record, download);
  }
  return kVeskOk;
}

}  // namespace vesk::client
