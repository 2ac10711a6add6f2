/*
 * Builds a container's in-memory tree from the directory entries stored in it. LoadContainerTree
 * makes the root node from the root inode under the tree lock and hands it to LoadTreeBelow, which
 * visits nodes with an explicit stack and, for each directory, reads its entries one by one and
 * appends a node per entry. Entries that cannot be followed are skipped and counted in a
 * TreeLoadReport instead of failing the load.
 */
#include "client/volume/mcb_load.h"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "client/common/inode_load.h"
#include "client/volume/drive_context.h"
#include "client/volume/mcb_tree.h"
#include "core/vesk_core.h"
#include "platform/debug_log.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "tree";

// The name's UTF-16 units follow the header directly; name_length counts units, not bytes.
std::u16string_view EntryName(const core::DirEntryHeader* entry) {
  return {reinterpret_cast<const char16_t*>(entry + 1), entry->name_length};
}

// Adds the entries of directory node `dir` as its children.
void LoadChildren(int32_t drive, int32_t container, Mcb* dir, TreeLoadReport* report) {
  const uint32_t slot = static_cast<uint32_t>(drive);
  const uint32_t c = static_cast<uint32_t>(container);
  uint32_t cursor = 0;
  for (;;) {
    core::DirEntryHeader* entry = nullptr;
    const ResultCode found =
        veskFindDirEntryByName(slot, c, dir->inode_number, &cursor, nullptr, 0, &entry);
    if (found != kVeskOk) {
      // A read error drops only the rest of this directory; the load goes on elsewhere.
      ++report->unreadable_dirs;
      platform::DebugOutput(kTag, "directory %u of container %d:%d unreadable (0x%x)",
                            dir->inode_number, drive, container, found);
      return;
    }
    if (entry == nullptr) return;
    const std::u16string_view name = EntryName(entry);
    const uint32_t inode = entry->inode;
    // "." and ".." would point back at the directory and its parent, which already have nodes.
    if (!IsDotName(name)) {
      core::InodeRecord* record = nullptr;
      if (McbOfInode(drive, container, inode) != nullptr) {
        // A second entry for an inode already in the tree: following it
        // could loop forever, so it is left out.
        ++report->repeated_inodes;
        platform::DebugOutput(kTag, "inode %u of container %d:%d entered twice; left out", inode,
                              drive, container);
      } else if (veskLoadInode(slot, c, inode, &record) != kVeskOk || record == nullptr) {
        ++report->unloadable_entries;
        platform::DebugOutput(kTag,
                              "entry for inode %u in directory %u of %d:%d does not load; kept",
                              inode, dir->inode_number, drive, container);
      } else {
        Mcb* node = NewMcb(record, inode, name);
        if (node != nullptr) AppendChildMcb(drive, container, dir, node, false);
        UnloadInodeOrLog(slot, c, inode);
      }
    }
    // Every entry copy is freed, skipped ones included.
    std::free(entry);
  }
}

}  // namespace

void LoadTreeBelow(int32_t drive, int32_t container, Mcb* start, TreeLoadReport* report) {
  TreeLoadReport ignored;
  // A null report is allowed; the counts then go to a throwaway.
  if (report == nullptr) report = &ignored;
  if (start == nullptr) return;
  std::vector<Mcb*> stack{start};
  while (!stack.empty()) {
    Mcb* node = stack.back();
    stack.pop_back();
    if (node->record != nullptr && (node->record->attributes & core::kAttributeDirectory) != 0) {
      LoadChildren(drive, container, node, report);
    }
    if (node->first_child != nullptr) stack.push_back(node->first_child);
    // The siblings of start lie outside its subtree, so only siblings of nodes below it are
    // followed; the stack keeps the call depth flat however deep the tree is.
    if (node != start && node->next_sibling != nullptr) stack.push_back(node->next_sibling);
  }
}

[[nodiscard]] ResultCode LoadContainerTree(int32_t drive, int32_t container,
                                           TreeLoadReport* report) {
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr) return kVeskError;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  // A tree is built once; a second load fails until FreeContainerTree clears the root.
  if (TreeRoot(drive, container) != nullptr) return kVeskError;
  const uint32_t slot = static_cast<uint32_t>(drive);
  const uint32_t c = static_cast<uint32_t>(container);
  core::InodeRecord* record = nullptr;
  if (veskLoadInode(slot, c, core::kRootInode, &record) != kVeskOk || record == nullptr) {
    return kVeskError;
  }
  Mcb* root = NewMcb(record, core::kRootInode, u"\\");
  UnloadInodeOrLog(slot, c, core::kRootInode);
  if (root == nullptr) return kVeskNoMoreMemory;
  SetTreeRoot(drive, container, root);
  LoadTreeBelow(drive, container, root, report);
  return kVeskOk;
}

[[nodiscard]] ResultCode LoadContainerTrees(DriveContext* context) {
  if (context == nullptr) return kVeskError;
  const int32_t drive = context->fs_params.drive_slot;
  // Containers 0 and 1 in turn; a failure in container 1 returns with container 0's tree already
  // built. Counted problems are logged but do not fail the load.
  for (int32_t container = 0; container < 2; ++container) {
    TreeLoadReport report;
    const ResultCode result = LoadContainerTree(drive, container, &report);
    if (result != kVeskOk) return result;
    if (report.unloadable_entries + report.repeated_inodes + report.unreadable_dirs != 0) {
      platform::DebugOutput(
          kTag, "drive %d container %d: %u unloadable, %u repeated, %u unreadable", drive,
          container, report.unloadable_entries, report.repeated_inodes, report.unreadable_dirs);
    }
  }
  return kVeskOk;
}

void FreeContainerTree(int32_t drive, int32_t container) {
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  Mcb* root = TreeRoot(drive, container);
  if (root == nullptr) return;
  // Clearing the root lets LoadContainerTree build the tree again later.
  SetTreeRoot(drive, container, nullptr);
  FreeTreeSparingHeld(drive, container, root);
}

}  // namespace vesk::client
