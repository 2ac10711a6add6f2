/*
 * Under the main container's tree lock, collects each file an earlier driver hid, with the inode
 * of its folder. After the lock is released, each is renamed in place to the current hidden prefix
 * followed by its inode number in decimal. The successful renames are counted. Any exception
 * caught by GuardedCall makes the answer 0.
 */
#include "client/volume/old_hidden_items.h"

#include <mutex>
#include <string>
#include <vector>

#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "platform/fsd_records.h"

namespace vesk::client {
namespace {

// The rename needs the source folder. Only numbers are kept because the tree lock is dropped
// before any rename.
struct OldHidden {
  uint32_t inode;
  uint32_t folder;
};

// Whether `node` is a file an earlier driver hid: the old prefix, and the
// marks its hiding gave it (the server heard its delete then).
bool HiddenByAnEarlierDriver(const Mcb* node) {
  const core::InodeRecord* r = node->record;
  return r != nullptr && node->name.starts_with(platform::kOldPendingDeletePrefix16) &&
         (r->attributes & core::kAttributeDirectory) == 0 && r->file_id == 0 &&
         (LoadSyncFlags(r) & kSyncNeverSent) == kSyncNeverSent;
}

// Depth-first over the tree, descending only into children that have children and skipping
// detached nodes.
std::vector<OldHidden> FindOldHidden(int32_t drive) {
  std::vector<OldHidden> found;
  std::recursive_mutex* lock = TreeLock(drive, kMainContainer);
  if (lock == nullptr) return found;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  Mcb* root = TreeRoot(drive, kMainContainer);
  if (root == nullptr) return found;
  std::vector<Mcb*> folders{root};
  while (!folders.empty()) {
    Mcb* folder = folders.back();
    folders.pop_back();
    for (Mcb* c = folder->first_child; c != nullptr; c = c->next_sibling) {
      if (c->detached()) continue;
      if (c->first_child != nullptr) folders.push_back(c);
      if (HiddenByAnEarlierDriver(c)) found.push_back({c->inode_number, folder->inode_number});
    }
  }
  return found;
}

}  // namespace

int MoveOldHiddenItems(int32_t drive) {
  return platform::GuardedCall<int>(0, [&] {
    if (!IsDriveIndex(drive)) return 0;
    int moved = 0;
    for (const OldHidden& item : FindOldHidden(drive)) {
      std::u16string name(platform::kPendingDeletePrefix16);
      // std::to_string yields ASCII digits, so widening each char is exact; inode 42 gives the
      // prefix followed by u"42". If that name is taken, the rename fails and is logged.
      for (char c : std::to_string(item.inode)) name.push_back(static_cast<char16_t>(c));
      const ResultCode renamed =
          InternalRenameInode(drive, kMainContainer, item.inode, item.folder, item.folder, name);
      if (renamed == kVeskOk) {
        ++moved;
      } else {
        platform::DebugOutput("mount",
                              "drive %d: hidden inode %u of an earlier run not moved (%#x)", drive,
                              item.inode, static_cast<unsigned>(renamed));
      }
    }
    return moved;
  });
}

}  // namespace vesk::client
