/*
 * Namespace operations that change both the volume (inodes and directory entries through the vesk
 * core calls) and the in-memory container tree: create, delete, delete a subtree, and rename or
 * move. Each works in steps and undoes earlier ones when a later step fails, logging failed undos
 * instead of returning them. The tree lock guards node links, the parents' spin locks keep a
 * rename's entry changes apart from other renames, and McbHold keeps nodes alive while those locks
 * are not held. A rename that succeeds ends with a shell change notice.
 */
#include "client/volume/namespace_ops.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/common/inode_load.h"
#include "client/common/sync_flag_access.h"
#include "client/volume/entry_name.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_path.h"
#include "client/volume/mcb_tree.h"
#include "core/vesk_core.h"
#include "platform/debug_log.h"
#include "platform/shell_notify.h"

namespace vesk::client {
namespace {

constexpr uint32_t kNoticeFlags = platform::kShcnfFlushNoWait | platform::kShcnfPathW;

bool IsDirectory(const core::InodeRecord* r) {
  return (r->attributes & core::kAttributeDirectory) != 0;
}

[[nodiscard]] ResultCode AddEntry(uint32_t slot, uint32_t c, uint32_t dir, uint32_t inode,
                                  bool directory, std::u16string_view name) {
  // The bytes live until the call returns, which is all the core call needs from them.
  const std::vector<uint8_t> bytes = DirEntryBytes(inode, directory, name);
  return veskAddDiretoryEntry(slot, c, dir,
                              reinterpret_cast<const core::DirEntryHeader*>(bytes.data()));
}

// Frees the chain of a half-made inode and then the inode.
void DiscardInode(uint32_t slot, uint32_t c, uint32_t inode, core::InodeRecord* record) {
  // A null record or one without blocks has no chain to free, so only the inode is deleted.
  if (record != nullptr && record->address_count != 0) {
    const ResultCode rc =
        veskTruncateInode(slot, c, inode, static_cast<int32_t>(record->address_count));
    LogIfUndoFailed(rc, "free the chain of a half-made inode");
    // An inode whose chain is still held is left for the check to free.
    if (rc != kVeskOk) return;
  }
  LogIfUndoFailed(veskDeleteInode(slot, c, inode), "free a half-made inode");
}

uint32_t FileBlockSize(uint32_t slot, uint32_t c) {
  core::SuperBlock* super = nullptr;
  // 0 stands for no block size; the create treats it as a failure for any file with data.
  if (veskLoadSuper(slot, c, &super) != kVeskOk || super == nullptr) return 0;
  return super->file_block_size;
}

// Holds a node's spin lock for a scope.
class SpinLockHold {
 public:
  explicit SpinLockHold(Mcb* node) : node_(node) {
    veskAcquireSpinLock(&node_->spin_lock, 1, "_InternalRenameInode", __LINE__);
  }
  ~SpinLockHold() { veskReleaseSpinLock(&node_->spin_lock, "_InternalRenameInode", __LINE__); }
  SpinLockHold(const SpinLockHold&) = delete;
  SpinLockHold& operator=(const SpinLockHold&) = delete;

 private:
  Mcb* node_;
};

// True when `dir` is `item` or lies below it.
bool IsSelfOrBelow(int32_t drive, int32_t container, const Mcb* dir, const Mcb* item) {
  // Walks parent links up from dir; the root is its own parent, which ends the walk, and an
  // unlinked node ends it with a null parent.
  std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, container));
  for (const Mcb* n = dir; n != nullptr; n = n->parent) {
    if (n == item) return true;
    if (n->parent == n) break;
  }
  return false;
}

void NotifyRename(int32_t drive, int32_t container, Mcb* source, Mcb* destination,
                  std::u16string_view old_name, std::u16string_view new_name, bool directory) {
  std::u16string from;
  std::u16string to;
  if (GetMcbPath(drive, container, core::kRootInode, source, &from) != kVeskOk ||
      GetMcbPath(drive, container, core::kRootInode, destination, &to) != kVeskOk) {
    return;  // no notice rather than one naming the wrong item
  }
  // Each path is its folder's path plus the name, for example "H:\\p" and "x" giving "H:\\p\\x".
  from.append(u"\\").append(old_name);
  to.append(u"\\").append(new_name);
  platform::ShellNotifier& shell = platform::GetShellNotifier();
  if (source == destination) {
    shell.ChangeNotify(directory ? platform::kShcneRenameFolder : platform::kShcneRenameItem,
                       kNoticeFlags, from, to);
  } else {
    shell.ChangeNotify(platform::kShcneDelete, kNoticeFlags, from, u"");
    shell.ChangeNotify(platform::kShcneCreate, kNoticeFlags, to, u"");
  }
}

}  // namespace

Mcb* InternalCreateInode(int32_t drive, int32_t container, const core::InodeRecord* parent,
                         std::u16string_view name, const NewInodeFields& f) {
  if (parent == nullptr || !IsValidEntryName(name)) return nullptr;
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr) return nullptr;
  const uint32_t slot = static_cast<uint32_t>(drive);
  const uint32_t c = static_cast<uint32_t>(container);
  const uint32_t parent_inode = parent->inode_number;
  Mcb* parent_node = McbOfInode(drive, container, parent_inode);
  // The parent must have a node with a record and be a directory, or there is nowhere to link the
  // new node.
  if (parent_node == nullptr || parent_node->record == nullptr || !IsDirectory(parent)) {
    return nullptr;
  }
  // Any child of that name blocks the create, hidden ones included: two
  // entries of one name would make one of them unreachable.
  if (FindChildMcbByName(drive, container, parent_node, name) != nullptr) return nullptr;

  const bool directory = (f.attributes & core::kAttributeDirectory) != 0;
  const uint32_t inode = veskCreateInode(slot, c, directory ? 1 : 0);
  if (inode == core::kNoInode) return nullptr;
  core::InodeRecord* r = nullptr;
  if (veskLoadInode(slot, c, inode, &r) != kVeskOk || r == nullptr) {
    LogIfUndoFailed(veskDeleteInode(slot, c, inode), "free an inode that cannot be loaded");
    return nullptr;
  }
  // Stays 0 until the inode has its entry; files get 1 below, directories keep 0.
  r->link_count = 0;
  r->attributes = f.attributes;
  r->server_flags |= f.server_flag_bits;
  SetSyncFlags(r, f.sync_flag_bits);
  r->key_word = f.key_word;
  r->access_time = f.access_time;
  r->creation_time = f.creation_time;
  r->write_time = f.write_time;
  r->file_id = f.file_id;
  std::memcpy(r->guid, &f.guid, sizeof(r->guid));
  r->version = f.version;
  r->base_version = f.base_version;
  r->diff_type = f.diff_type;
  Mcb* result = nullptr;
  bool made = true;
  if (!directory) {
    r->size = f.size;
    const uint32_t block = FileBlockSize(slot, c);
    if (f.size > 0) {
      // Rounds up to whole blocks: size 5000 with 4096-byte blocks gives 2, and only the blocks
      // beyond address_count are added; the count must fit the int32 that veskExpandInode takes.
      const uint64_t blocks = block == 0 ? 0 : (f.size + block - 1) / block;
      made = block != 0 && blocks <= INT32_MAX &&
             veskExpandInode(slot, c, inode, static_cast<int32_t>(blocks - r->address_count),
                             f.allocate_data ? 1 : 0) == kVeskOk;
    }
  }
  if (made) {
    r->parent_file_id = parent->file_id;
    r->parent_inode = parent_inode;
    r->diff_file_id = f.diff_file_id;
    made = AddEntry(slot, c, parent_inode, inode, directory, name) == kVeskOk;
  }
  if (made) {
    // The inode counts as in use only once its entry in the parent exists.
    core::StoreInodeState(r, core::kInodeInUse);
    if (directory) {
      // A directory without its "." and ".." entries is not kept: its entry in the parent is
      // removed and the inode freed below.
      if (AddEntry(slot, c, inode, inode, true, u".") != kVeskOk ||
          AddEntry(slot, c, inode, parent_inode, true, u"..") != kVeskOk) {
        made = false;
        LogIfUndoFailed(veskDeleteDiretoryEntry(slot, c, parent_inode, &inode),
                        "remove the entry of a half-made directory");
      }
    } else {
      r->link_count = 1;
    }
  }
  if (made) {
    // The node joins the tree only after every volume step succeeded; without a node the entry is
    // removed again, so the volume and the tree agree.
    result = CreateMcbForInode(drive, container, r, inode, name);
    if (result == nullptr) {
      LogIfUndoFailed(veskDeleteDiretoryEntry(slot, c, parent_inode, &inode),
                      "remove the entry of an item without a tree node");
      made = false;
    }
  }
  // The inode is unloaded on every path; a failed create then frees its blocks and the inode.
  UnloadInodeOrLog(slot, c, inode);
  if (!made) DiscardInode(slot, c, inode, r);
  return result;
}

[[nodiscard]] ResultCode InternalDeleteInode(int32_t drive, int32_t container, uint32_t parent,
                                             uint32_t inode) {
  if (TreeLock(drive, container) == nullptr) return kVeskError;
  const uint32_t slot = static_cast<uint32_t>(drive);
  const uint32_t c = static_cast<uint32_t>(container);
  core::InodeRecord* r = nullptr;
  ResultCode result = veskLoadInode(slot, c, inode, &r);
  // A successful load without a record counts as an error.
  if (result != kVeskOk || r == nullptr) return result == kVeskOk ? kVeskError : result;
  result = veskDeleteDiretoryEntry(slot, c, parent, &inode);
  if (result == kVeskOk) {
    // Once the entry is gone the inode is marked created, no longer in use, before its chain is
    // freed.
    core::StoreInodeState(r, core::kInodeCreated);
    // A chain that cannot be freed keeps its inode: freeing the inode would
    // lose the blocks. The unnamed inode is left for the check.
    result = veskTruncateInode(slot, c, inode, static_cast<int32_t>(r->address_count));
  }
  UnloadInodeOrLog(slot, c, inode);
  // The inode is deleted only after its entry and its whole chain are gone.
  if (result == kVeskOk) result = veskDeleteInode(slot, c, inode);
  return result;
}

[[nodiscard]] ResultCode InternalDeleteTree(int32_t drive, int32_t container, Mcb* node,
                                            bool with_node) {
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr || node == nullptr) return kVeskOk;
  // The (parent, inode) pairs in post-order, collected under the lock.
  std::vector<std::pair<uint32_t, uint32_t>> order;
  {
    std::lock_guard<std::recursive_mutex> guard(*lock);
    // Children come before their parents, so each directory's entries are gone before the
    // directory is deleted; nodes without a record (detached) and dot names are skipped.
    for (Mcb* done : SubtreePostOrder(node, false)) {
      if (done->record != nullptr && !IsDotName(done->name)) {
        order.push_back({done->parent->inode_number, done->inode_number});
      }
    }
    // The node itself comes last and only when it is linked and is not the root, which is its own
    // parent.
    if (with_node && node->record != nullptr && node->parent != nullptr && node->parent != node) {
      order.push_back({node->parent->inode_number, node->inode_number});
    }
  }
  // The deletes run outside the tree lock; a failed one is logged and the rest go on, so the
  // result is always kVeskOk.
  for (const auto& [parent, inode] : order) {
    const ResultCode rc = InternalDeleteInode(drive, container, parent, inode);
    if (rc != kVeskOk) {
      platform::DebugOutput("namespace", "delete tree: inode %u under %u not deleted: 0x%08X",
                            inode, parent, rc);
    }
  }
  return kVeskOk;
}

[[nodiscard]] ResultCode InternalRenameInode(int32_t drive, int32_t container, uint32_t inode,
                                             uint32_t source, uint32_t destination,
                                             std::u16string_view name) {
  // The name must pass IsValidEntryName and fit kMaxRenameNameUnits.
  if (!IsValidEntryName(name) || name.size() > kMaxRenameNameUnits) return kVeskError;
  if (TreeLock(drive, container) == nullptr) return kVeskError;
  const uint32_t slot = static_cast<uint32_t>(drive);
  const uint32_t c = static_cast<uint32_t>(container);

  CoreInodeSource inodes(slot);
  LoadedInode item(inodes, c, inode);
  if (!item.ok()) return item.result();
  LoadedInode dest(inodes, c, destination);
  if (!dest.ok()) return dest.result();
  LoadedInode src(inodes, c, source);
  if (!src.ok()) return src.result();
  if (!IsDirectory(dest.get()) || !IsDirectory(src.get())) return kVeskError;

  // The nodes are held, so that no removal frees them while we work.
  McbHold item_node(drive, container, McbOfInode(drive, container, inode));
  McbHold dest_node(drive, container, McbOfInode(drive, container, destination));
  McbHold src_node(drive, container, McbOfInode(drive, container, source));
  // All three inodes must have nodes; the item's node is the one relinked below.
  if (item_node.get() == nullptr || dest_node.get() == nullptr || src_node.get() == nullptr) {
    return kVeskError;
  }
  std::u16string old_name;
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, container));
    // The item must still be a child of the source node, read under the tree lock together with
    // its old name.
    if (item_node.get()->parent != src_node.get()) return kVeskError;
    old_name = item_node.get()->name;
  }
  // A folder cannot be moved into itself or into a folder below it.
  if (IsSelfOrBelow(drive, container, dest_node.get(), item_node.get())) return kVeskError;
  // The same name in the same folder changes nothing.
  if (source == destination && name == old_name) return kVeskOk;

  // Set for the whole rename; no return lies between here and the clear after the locked block.
  item_node.get()->state_flags.fetch_or(kMcbRenaming);
  const bool directory = IsDirectory(item.get());
  ResultCode result = kVeskOk;
  {
    // One total order (inode number) for the two parents' spin locks, so
    // two renames in opposite directions cannot wait on each other.
    Mcb* first = dest_node.get();
    Mcb* second = src_node.get();
    // With parents of inodes 7 and 9, moves in either direction lock 7 first, so neither can hold
    // one lock while waiting for the other.
    if (second->inode_number < first->inode_number) std::swap(first, second);
    SpinLockHold hold_first(first);
    std::optional<SpinLockHold> hold_second;
    // A rename within one folder takes that folder's lock once.
    if (second != first) hold_second.emplace(second);

    // The item's own entry does not block a new spelling of its name in
    // the same folder ("a.txt" to "A.txt").
    Mcb* holder = FindChildMcbByName(drive, container, dest_node.get(), name);
    if (holder != nullptr && holder != item_node.get()) result = kVeskItemExisted;
    // The source entry is removed first; from here on a failure must restore it.
    if (result == kVeskOk) result = veskDeleteDiretoryEntry(slot, c, source, &inode);
    if (result == kVeskOk) {
      core::StoreInodeState(item.get(), core::kInodeCreated);
      // A directory's parent is set to the destination before the new entry is added, and set back
      // if the add fails.
      if (directory) veskSetParentDir(slot, c, inode, destination);
      result = AddEntry(slot, c, destination, inode, directory, name);
      if (result != kVeskOk) {
        // Put the entry back where it was, so the item is not lost.
        if (directory) veskSetParentDir(slot, c, inode, source);
        // The item returns to in use only if its old entry could be restored.
        if (AddEntry(slot, c, source, inode, directory, old_name) == kVeskOk) {
          core::StoreInodeState(item.get(), core::kInodeInUse);
        }
      }
    }
    if (result == kVeskOk) {
      item.get()->parent_file_id = dest.get()->file_id;
      item.get()->parent_inode = destination;
      {
        std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, container));
        Mcb* node = item_node.get();
        // The tree lock is already held here, so both calls are told not to take it again.
        UnlinkMcb(drive, container, node, false);
        node->name.assign(name);
        AppendChildMcb(drive, container, dest_node.get(), node, false);
      }
      // The move is complete on the volume and in the tree, so the item is in use again.
      core::StoreInodeState(item.get(), core::kInodeInUse);
    }
  }
  item_node.get()->state_flags.fetch_and(static_cast<uint16_t>(~kMcbRenaming));
  if (result == kVeskOk) {
    // Sent only for a successful rename, after the spin locks and the renaming flag are released.
    NotifyRename(drive, container, src_node.get(), dest_node.get(), old_name, name, directory);
  }
  return result;
}

}  // namespace vesk::client
