/*
 * Merges received directory trees into a drive's local trees at mount. The default folders are
 * built from a fixed table and turned into a received tree, which UpdateLocalDirTreeAll merges
 * into the second container. That function then optionally merges the main container, stores the
 * special folders' inode numbers in the context, and hands the new and changed file lists to the
 * merge effects. While the received tree lives, each merged local node and its received node point
 * at each other (merge_counterpart and matched); those links must be cleared before the tree is
 * freed.
 */
#include "client/sync/tree/local_tree_merge.h"

#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/server_flags.h"
#include "client/sync/tree/main_tree_merge.h"
#include "client/sync/tree/merge_effects.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/inbox_merge.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "client/volume/volume_table.h"
#include "core/records.h"
#include "platform/crash_guard.h"

namespace vesk::client {
namespace {

// One row of the default-folder table: display name, id, GUID text and the server flags copied
// into VeskFlags.
struct DefaultFolder {
  const char16_t* name;
  uint64_t id;
  const char* guid;
  uint32_t flags;
};

// Every record takes this id as its ParentID, including the entry whose own id it is.
constexpr uint64_t kSecondRootId = 0x7FFFFFFFFFFFFFF0;
constexpr DefaultFolder kDefaultFolders[] = {
    {u"CONTAINER_2", kSecondRootId, "11111111-1111-1111-1111-111111111110", kServerSpecialFolder},
    {u"Diff", 0x7FFFFFFFFFFFFFF1, "11111111-1111-1111-1111-111111111111",
     kServerSpecialFolder | kServerDiffFolder},
    {u"Deleted", 0x7FFFFFFFFFFFFFF2, "11111111-1111-1111-1111-111111111112",
     kServerSpecialFolder | kServerLocalOnlyChildren},
};

// Gives the inode number of the special folder of `kind`, or kNoSpecialFolder when the container
// has none.
int32_t SpecialFolderInode(int32_t drive, int32_t container, int kind) {
  Mcb* node = GetSpecialFolderMcb(drive, container, kind);
  return node != nullptr ? static_cast<int32_t>(node->inode_number) : kNoSpecialFolder;
}

// The default folders have no server id.
NewInodeFields SecondContainerFields(const RecvTreeNode& r) {
  NewInodeFields f = FieldsFromRecvNode(r);
  f.file_id = 0;
  return f;
}

}  // namespace

// Builds one record per table entry, in table order, each marked a directory.
std::vector<RecvTreeRecord> DefaultFolderRecords() {
  std::vector<RecvTreeRecord> records;
  for (const DefaultFolder& folder : kDefaultFolders) {
    RecvTreeRecord& r = records.emplace_back();
    r.ID = folder.id;
    r.ParentID = kSecondRootId;
    UuidFromStr(folder.guid, &r.guid);
    r.FsFlags = core::kAttributeDirectory;
    r.VeskFlags = folder.flags;
    r.name = folder.name;
  }
  return records;
}

[[nodiscard]] ResultCode UpdateLocalDirTreeSecondary(DriveContext* context, RecvTree* received) {
  if (context == nullptr || received == nullptr || received->root == nullptr) return kVeskError;
  const int32_t drive = context->fs_params.drive_slot;
  return platform::GuardedCall<ResultCode>(kVeskError, [&]() -> ResultCode {
    // Only the direct children of the received root are merged; deeper received nodes are never
    // looked at.
    Mcb* root = TreeRoot(drive, kDiffContainer);
    if (root == nullptr || root->record == nullptr) return kVeskError;
    RecvTreeNode* received_root = received->root;
    // The link is two-way, so MergeDefaultFolders can later find every local node to clear from
    // the received nodes alone.
    received_root->matched = root;
    root->merge_counterpart = received_root;
    root->record->file_id = received_root->file_id;
    for (RecvTreeNode* r = received_root->first_child; r != nullptr; r = r->next_sibling) {
      // Matching is by GUID, not by name, so a local folder with a different name but the same
      // GUID is reused.
      Mcb* local = FindChildMcbByFileUuid(drive, kDiffContainer, root, r->guid);
      if (local == nullptr) {
        local = InternalCreateInode(drive, kDiffContainer, root->record, r->name,
                                    SecondContainerFields(*r));
      }
      if (local == nullptr) continue;  // a failed creation leaves the node unmatched
      r->matched = local;
      local->merge_counterpart = r;
    }
    return kVeskOk;
  });
}

[[nodiscard]] ResultCode UpdateLocalDirTreeAll(DriveContext* context, RecvTree* main,
                                               RecvTree* second, int* changed) {
  if (changed != nullptr) *changed = 0;
  if (context == nullptr) return kVeskError;
  const int32_t drive = context->fs_params.drive_slot;
  ResultCode result = kVeskOk;
  // The received tree needs a node besides its root. The three default records pass this test, but
  // a tree holding only a root is skipped.
  if (second != nullptr && second->root != nullptr && second->nodes.size() > 1) {
    result = UpdateLocalDirTreeSecondary(context, second);
  }
  // This is read after the secondary merge so that a "Diff" folder created just now is found.
  context->special_folders[kSpecialDiffFolder].store(
      SpecialFolderInode(drive, kDiffContainer, kDiffKind));
  std::vector<DiffListMaster> new_list;
  std::vector<DiffListMaster> changed_list;
  const bool with_main = main != nullptr && main->root != nullptr && !main->nodes.empty();
  if (with_main) {
    // When the main merge runs, its result replaces the secondary merge's result.
    result = UpdateLocalDirTreeMain(context, main, &new_list, &changed_list, changed);
  }
  context->special_folders[kSpecialPriorityFolder].store(
      SpecialFolderInode(drive, kMainContainer, kPriorityKind));
  const MergeEffects& effects = GetMergeEffects();
  // Both lists are filled only by the main merge, so without `main` neither effect is called.
  if (!new_list.empty()) effects.diff_files_for_list(drive, new_list, 1);
  if (!changed_list.empty()) effects.diff_files_for_list(drive, changed_list, 2);
  if (with_main) {
    // A failed access-list request is only logged and does not change the returned result.
    LogIfFailed(
        effects.request_acl(static_cast<int32_t>(context->GroupID.load()), context->GroupUUID),
        "access list request");
  }
  return result;
}

// Does nothing when the drive has no context.
void RefreshSpecialFolders(int32_t drive) {
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return;
  context->special_folders[kSpecialPriorityFolder].store(
      SpecialFolderInode(drive, kMainContainer, kPriorityKind));
  context->special_folders[kSpecialKind5Folder].store(
      SpecialFolderInode(drive, kMainContainer, kKind5));
}

[[nodiscard]] ResultCode MergeDefaultFolders(DriveContext* context) {
  RecvTree tree;
  if (BuildRecvDirTree(DefaultFolderRecords(), &tree) != kVeskOk || tree.root == nullptr) {
    return kVeskError;
  }
  int changed = 0;
  // With no main tree, only the second container is merged, and `changed` stays 0.
  const ResultCode result = UpdateLocalDirTreeAll(context, nullptr, &tree, &changed);
  // The received tree goes now: no local node may keep pointing into it.
  for (RecvTreeNode& node : tree.nodes) {
    if (node.matched != nullptr) node.matched->merge_counterpart = nullptr;
  }
  return result;
}

}  // namespace vesk::client
