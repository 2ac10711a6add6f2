/*
 * Answers the access handlers' questions about one inode on a drive. Most of them walk the main
 * container's node tree under its recursive tree lock, bounded by kMaxWalk steps. Special-folder
 * membership compares against the folder inodes recorded on the drive context and asks the core
 * for ancestry. The protected-directory test and the access class follow parent links up to the
 * root. Data completeness compares stamps and reads the diff copy's fill position. The on-demand
 * test needs the drive's on-demand setting and then either a directory or a fast-download node.
 * Answers are 0 or 1 except the access class.
 */
#include "client/fs/access_rules.h"

#include <mutex>

#include "client/common/server_flags.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/fs/fsd_call.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"

namespace vesk::client {
namespace {

constexpr uint32_t kNoFillPosition = 0xFFFFFFFF;

// Longest walk up a tree; deeper than any path a drive can hold.
constexpr int kMaxWalk = 4096;

}  // namespace

int IsUnderSpecialFolder(int32_t drive, uint32_t inode, SpecialFolder folder, bool include_folder) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return 0;
  const int32_t folder_inode = context->special_folders[folder].load();
  if (folder_inode == kNoSpecialFolder) return 0;
  // With include_folder false the folder itself is not counted as under itself.
  if (!include_folder && static_cast<uint32_t>(folder_inode) == inode) return 0;
  return veskIsInodeUnderInode(drive, kMainContainer, static_cast<uint32_t>(folder_inode), inode);
}

int IsUnderInboxFolder(int32_t drive, uint32_t inode, bool include_folder) {
  return IsUnderSpecialFolder(drive, inode, kSpecialReceivedDocs, include_folder);
}
int IsUnderPriorityFolder(int32_t drive, uint32_t inode, bool include_folder) {
  return IsUnderSpecialFolder(drive, inode, kSpecialPriorityFolder, include_folder);
}
int IsUnderProtectedFolder(int32_t drive, uint32_t inode, bool include_folder) {
  return IsUnderSpecialFolder(drive, inode, kSpecialRestrictedFolder, include_folder);
}

bool IsUnderProtectedDirectory(int32_t drive, Mcb* node) {
  std::recursive_mutex* tree = TreeLock(drive, kMainContainer);
  if (tree == nullptr || node == nullptr) return false;
  std::lock_guard<std::recursive_mutex> guard(*tree);
  // The walk starts at the parent, so the node's own protected flag is left to the caller.
  Mcb* at = node->parent;
  for (int step = 0; at != nullptr && step < kMaxWalk; ++step) {
    if (at->record != nullptr && (at->record->server_flags & kServerProtectedFolder) != 0) {
      return true;
    }
    // Stops at the root or at a node that is its own parent, so a cycle of one cannot loop.
    if (at->inode_number == core::kRootInode || at->parent == at) break;
    at = at->parent;
  }
  return false;
}

int GetInodeAccessClass(int32_t drive, Mcb* node) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return kAccessClassAttributesOnly;
  // Personal and full-rights drives always get the full class without a walk.
  if (context->personal != 0 || context->full_rights != 0) return kAccessClassFull;
  std::recursive_mutex* tree = TreeLock(drive, kMainContainer);
  if (tree == nullptr || node == nullptr) return kAccessClassAttributesOnly;
  std::lock_guard<std::recursive_mutex> guard(*tree);
  Mcb* at = node;
  for (int step = 0; at != nullptr && step < kMaxWalk; ++step) {
    // Reaching the root before any nonzero access word gives no-delete.
    if (at->inode_number == core::kRootInode) return kAccessClassNoDelete;
    const uint32_t acl = at->record != nullptr ? at->record->acl_word : 0;
    // The first nonzero word on the way up decides, with attributes-only first, then full, then
    // no-delete. For example, a word with both the attributes-only and the full bit gives
    // attributes-only, and a word with none of the three bits gives full.
    if (acl != 0) {
      if ((acl & kAccessClassAttributesOnly) != 0) return kAccessClassAttributesOnly;
      if ((acl & kAccessClassFull) != 0) return kAccessClassFull;
      if ((acl & kAccessClassNoDelete) != 0) return kAccessClassNoDelete;
      return kAccessClassFull;
    }
    if (at->parent == at) break;
    at = at->parent;
  }
  // A node not linked up to the root: the narrowest class.
  return kAccessClassAttributesOnly;
}

int IsInodeDataIncomplete(int32_t drive, const core::InodeRecord* record, Mcb* node,
                          bool delete_wanted, bool on_demand) {
  if (delete_wanted) return 0;
  // With no diff inode flagged, the data counts as incomplete before any lock is taken.
  if ((LoadSyncFlags(record) & kSyncNoDiffInode) != 0) return 1;
  std::recursive_mutex* tree = TreeLock(drive, kMainContainer);
  if (tree == nullptr) return 0;
  // A received copy is linked to its file (the diff link) under the tree
  // lock; the link and the copy it names are read under it too.
  std::lock_guard<std::recursive_mutex> guard(*tree);
  if (node != nullptr && record->stamp != node->stamp) return 1;
  // On-demand files and files without a diff copy count as complete.
  if (on_demand || record->diff_inode == core::kNoInode) return 0;
  FsdInodeLoad diff(drive, kDiffContainer, record->diff_inode);
  if (!diff.ok()) return 0;
  // The download counts received blocks under the copy's own node lock.
  const uint32_t fill = LoadRecordWord(&diff.record()->fill_position);
  // Worked: fill 2 of 4 addresses gives 1; a fill of 0xFFFFFFFF means filled and gives 0.
  return fill != kNoFillPosition && fill < diff.record()->address_count ? 1 : 0;
}

int IsDeferredFetchInode(int32_t drive, uint32_t inode) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr || context->AccessOnDemand.load() == 0) return 0;
  FsdInodeLoad loaded(drive, kMainContainer, inode);
  if (!loaded.ok()) return 0;
  // On an on-demand drive every directory counts as fetched on demand; a file needs the
  // fast-download flag on its node.
  if ((loaded.record()->attributes & core::kAttributeDirectory) != 0) return 1;
  HeldNode node(drive, inode);
  return node.get() != nullptr && (node.get()->state_flags.load() & kMcbFastDownload) != 0 ? 1 : 0;
}

}  // namespace vesk::client
