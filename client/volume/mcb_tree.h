// The node operations of a container tree: make, link, unlink, remove,
// rename and free nodes, the side table from inode number to node, and the
// use count that keeps a node alive while a thread works on it outside the
// tree lock. "drive" is the drive index (the VeskCore slot), "container" 0 or
// 1. Every function that takes a node expects one of that container's tree.
#ifndef VESK_CLIENT_VOLUME_MCB_TREE_H_
#define VESK_CLIENT_VOLUME_MCB_TREE_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "client/volume/mcb.h"
#include "core/records.h"

namespace vesk::client {

// The tree lock of a container (re-entrant); null for a bad drive or
// container or before the volume table exists.
std::recursive_mutex* TreeLock(int32_t drive, int32_t container);

// The root of a container's tree, none when not loaded. Locked.
Mcb* TreeRoot(int32_t drive, int32_t container);

// Installs `root` as the container's root (none to clear it). The caller
// holds the tree lock or is the only user (mount, unmount).
void SetTreeRoot(int32_t drive, int32_t container, Mcb* root);

// The attached node of `inode`, none when it has none. Locked.
Mcb* McbOfInode(int32_t drive, int32_t container, uint32_t inode);

// A new unlinked node for `record` (none for a node without one) and
// `inode`. Not yet in the side table: linking it puts it there.
Mcb* NewMcb(core::InodeRecord* record, uint32_t inode, std::u16string_view name);

// Takes the node out of the side table and frees it (not its children).
// Caller holds the tree lock; the node is unlinked and its use count 0.
void FreeMcb(int32_t drive, int32_t container, Mcb* node);

// Makes `node` the last child of `parent` and enters it in the side table
// and in the parent's name index. Locked when `lock`.
void AppendChildMcb(int32_t drive, int32_t container, Mcb* parent, Mcb* node, bool lock);

// Takes `node` out of its parent's chain, name index and the side table; its
// parent and sibling links become none. A node without a parent (or the
// root) is not changed. Locked when `lock`.
void UnlinkMcb(int32_t drive, int32_t container, Mcb* node, bool lock);

// Frees `node`, the siblings after it and everything below them, children
// before parents, without recursion. Callers unlink the node first so that
// only its subtree goes. Caller holds the tree lock.
void FreeMcbSubtree(int32_t drive, int32_t container, Mcb* node);

// Frees the whole tree below and at `root`, except nodes still held: those
// leave the tree (no record, no links, name ":") and their last ReleaseMcb
// frees them. Caller holds the tree lock.
void FreeTreeSparingHeld(int32_t drive, int32_t container, Mcb* root);

// Makes the node of `inode` (with `record`, or loading it when none) under
// the node of the record's parent inode. None when the inode cannot be
// loaded, the parent has no node, the inode already has one or the name is
// refused (IsValidEntryName). Locked.
Mcb* CreateMcbForInode(int32_t drive, int32_t container, core::InodeRecord* record, uint32_t inode,
                       std::u16string_view name);

// Removes `node` from the tree. Decided under the tree lock: a node in use
// is only detached (no record, name ":", out of the side table and the name
// index, still in its chain, its children freed); the last ReleaseMcb frees
// it. A node not in use is unlinked and freed with its subtree.
void RemoveMcb(int32_t drive, int32_t container, Mcb* node);

// Gives the node of `record` the name `name`. Nothing for a name
// IsValidEntryName refuses or a record without node. Locked.
void RenameMcb(int32_t drive, int32_t container, const core::InodeRecord* record,
               std::u16string_view name);

// Use count. HoldMcb counts it up under the tree lock, so a node found
// under the lock and held before the lock is left cannot be freed.
// ReleaseMcb counts it down and frees a detached node at 0.
// The nodes below `node`, and `node` itself last when `with_node`, children
// before their parents. The caller holds the tree lock.
std::vector<Mcb*> SubtreePostOrder(Mcb* node, bool with_node);

void HoldMcb(int32_t drive, int32_t container, Mcb* node);
void ReleaseMcb(int32_t drive, int32_t container, Mcb* node);

// Holds a node for a scope.
class McbHold {
 public:
  McbHold(int32_t drive, int32_t container, Mcb* node)
      : drive_(drive), container_(container), node_(node) {
    if (node_ != nullptr) HoldMcb(drive_, container_, node_);
  }
  ~McbHold() {
    if (node_ != nullptr) ReleaseMcb(drive_, container_, node_);
  }
  McbHold(const McbHold&) = delete;
  McbHold& operator=(const McbHold&) = delete;
  Mcb* get() const { return node_; }

 private:
  int32_t drive_;
  int32_t container_;
  Mcb* node_;
};

// Finds the attached node of `inode` and holds it, both under the tree lock,
// so that the node cannot be freed between the lookup and the hold. get() is
// none when the inode has no node.
class InodeMcbHold {
 public:
  InodeMcbHold(int32_t drive, int32_t container, uint32_t inode);
  InodeMcbHold(const InodeMcbHold&) = delete;
  InodeMcbHold& operator=(const InodeMcbHold&) = delete;
  Mcb* get() const { return hold_ ? hold_->get() : nullptr; }

 private:
  std::optional<McbHold> hold_;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_MCB_TREE_H_
