/*
 * Records deletes and renames in the drive's command-queue store, and later finds the file deleted
 * at a given path. This lets a save that deletes a document and renames a temporary file onto its
 * path be tied back to the deleted document. Record stores the kind, two strings, the inode
 * number, the file and group guids as text, the group id and the current tick. FindDeleted takes
 * the record for a path under diff_set_lock, then looks for its guid among the renamed file's
 * siblings in the main container, and after that among the Diff folder's children. The public
 * calls run inside platform::GuardedCall, with kVeskError or null as the fallback value.
 */
#include "client/sync/rename_detection.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "client/common/guid_text.h"
#include "client/sync/cmd_queue.h"
#include "client/sync/held_node.h"
#include "client/volume/drive_context.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"

namespace vesk::client {
namespace {

// The queue of `drive` when its store is open, else none.
CmdQueueState* OpenQueueOf(int32_t drive) {
  // A queue whose store is not open counts as none, so every record fails and every lookup finds
  // nothing.
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr || context->cmd_queue == nullptr || !context->cmd_queue->store.is_open()) {
    return nullptr;
  }
  return context->cmd_queue;
}

// A null inode or a drive without an open queue gives kVeskError before the context is read. The
// tick stored here is what the lookup's time window is measured from.
ResultCode Record(int32_t drive, int32_t kind, const core::InodeRecord* inode,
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
  // The lock is recursive, so FindDeleted can call this while already holding the main container's
  // tree lock.
  std::recursive_mutex* tree_lock = TreeLock(drive, container);
  if (tree_lock == nullptr || parent == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(*tree_lock);
  for (Mcb* child = parent->first_child; child != nullptr; child = child->next_sibling) {
    // The match is on the raw guid bytes only; names play no part.
    if (child->record != nullptr && std::memcmp(child->record->guid, &guid, sizeof(guid)) == 0) {
      return child->record;
    }
  }
  return nullptr;
}

core::InodeRecord* FindDeleted(int32_t drive, const core::InodeRecord* renamed,
                               std::u16string_view path) {
  CmdQueueState* queue = OpenQueueOf(drive);
  if (queue == nullptr || renamed == nullptr) return nullptr;
  // This lock is held for the whole lookup, so two lookups cannot take the same record.
  std::lock_guard<std::mutex> diff_set_guard(queue->diff_set_lock);
  std::optional<std::string> uuid;
  // The take consumes the record even when no file is found below. A missing uuid means no record
  // for the path was within the window.
  if (queue->store.DiffSetTakeByName(path, platform::GetClock().TickCount64(), &uuid) != kVeskOk ||
      !uuid) {
    return nullptr;
  }
  Guid guid;
  if (!UuidFromStr(*uuid, &guid)) return nullptr;

  // Beside the renamed file.
  core::InodeRecord* found = nullptr;
  {
    std::recursive_mutex* tree_lock = TreeLock(drive, kMainContainer);
    if (tree_lock == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(*tree_lock);
    // A document deleted in a save sat in the same folder as the temporary file being renamed onto
    // its path.
    Mcb* node = McbOfInode(drive, kMainContainer, renamed->inode_number);
    if (node != nullptr && node->parent != nullptr) {
      found = ChildWithGuid(drive, kMainContainer, node->parent, guid);
    }
  }
  if (found != nullptr) return found;

  // In the Diff folder, where a file deleted with its versions waits.
  DriveContext* context = GetDriveContext(drive);
  // An inode of 0 or less means the drive has no Diff folder, so the search ends there.
  int32_t folder_inode = context->special_folders[kSpecialDiffFolder].load();
  if (folder_inode <= 0) return nullptr;
  // The Diff folder's inode must load, or the search ends.
  LoadedCoreInode folder(drive, kDiffContainer, static_cast<uint32_t>(folder_inode));
  if (folder.get() == nullptr) return nullptr;
  std::recursive_mutex* tree_lock = TreeLock(drive, kDiffContainer);
  if (tree_lock == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(*tree_lock);
  return ChildWithGuid(drive, kDiffContainer,
                       McbOfInode(drive, kDiffContainer, static_cast<uint32_t>(folder_inode)),
                       guid);
}

}  // namespace

ResultCode DiffSetAddDelete(int32_t drive, const core::InodeRecord* inode,
                            std::u16string_view path) {
  // A delete has no second name, so "none" fills that column.
  return Record(drive, kDiffSetDelete, inode, path, u"none");
}

ResultCode DiffSetAddRename(int32_t drive, const core::InodeRecord* inode,
                            std::u16string_view old_path, std::u16string_view new_name) {
  return Record(drive, kDiffSetRename, inode, old_path, new_name);
}

core::InodeRecord* DiffSetFindDeleted(int32_t drive, const core::InodeRecord* renamed,
                                      std::u16string_view path) {
  return platform::GuardedCall(static_cast<core::InodeRecord*>(nullptr),
                               [&] { return FindDeleted(drive, renamed, path); });
}

}  // namespace vesk::client
