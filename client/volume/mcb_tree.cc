/*
 * Keeps each container's node tree: doubly linked child chains, a per-parent index from folded
 * name to child, and a per-container side table from inode number to attached node. All of these
 * change only under the container's recursive tree lock, and linking or unlinking a node updates
 * chain, name index and side table together. A node is held while its use_count is nonzero.
 * Removing a subtree that holds such a node detaches it instead of freeing it, and freeing a whole
 * tree turns held nodes into orphans that ReleaseMcb deletes at count zero. Freeing walks
 * iteratively in post-order, so children go before parents and no freed link is read.
 */
#include "client/volume/mcb_tree.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/common/inode_load.h"
#include "client/volume/drive_index.h"
#include "client/volume/entry_name.h"
#include "client/volume/recv_tree_node.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/case_fold.h"

namespace vesk::client {
namespace {

// The side table of one container tree: inode number -> attached node.
// Guarded by the container's tree lock.
struct SideTable {
  // Only nodes with a record enter. A later node with the same inode number replaces the earlier
  // entry.
  std::unordered_map<uint32_t, Mcb*> by_inode;
  // Nodes of a freed tree that were still held: out of every tree, freed by
  // their last ReleaseMcb.
  std::unordered_set<Mcb*> orphans;
};

// Indexed [drive][container]. Table does no bounds check, so indices must pass ValidTree first.
SideTable g_side_tables[kDriveCount][2];

bool ValidTree(int32_t drive, int32_t container) {
  return IsDriveIndex(drive) && (container == 0 || container == 1);
}

SideTable& Table(int32_t drive, int32_t container) { return g_side_tables[drive][container]; }

// The index is created with the first indexed child. A node without a record is never indexed, so
// a detached node cannot be found by name.
void IndexChild(Mcb* parent, Mcb* node) {
  if (node->record == nullptr) return;
  if (!parent->child_index) parent->child_index = std::make_unique<McbNameIndex>();
  parent->child_index->emplace(FoldedName(node->name), node);
}

void UnindexChild(Mcb* parent, Mcb* node) {
  if (!parent->child_index) return;
  // Several entries can share one folded name, so only the entry pointing at this node is erased
  // and a same-named sibling keeps its own.
  auto [first, last] = parent->child_index->equal_range(FoldedName(node->name));
  for (auto it = first; it != last; ++it) {
    if (it->second == node) {
      parent->child_index->erase(it);
      return;
    }
  }
}

void EnterSideTable(int32_t drive, int32_t container, Mcb* node) {
  if (node->record != nullptr) Table(drive, container).by_inode[node->inode_number] = node;
}

void LeaveSideTable(int32_t drive, int32_t container, Mcb* node) {
  auto& map = Table(drive, container).by_inode;
  auto it = map.find(node->inode_number);
  // Erases only when the entry is this node, so removing a node whose inode slot another node has
  // taken leaves that other node findable.
  if (it != map.end() && it->second == node) map.erase(it);
}

// True when a node of the subtree below `node` (or `node`) is held.
bool SubtreeHeld(const Mcb* node) {
  // Checks node itself, then all of its descendants with an explicit stack; node's own siblings
  // are never pushed.
  if (node->use_count.load() != 0) return true;
  std::vector<const Mcb*> stack;
  if (node->first_child != nullptr) stack.push_back(node->first_child);
  while (!stack.empty()) {
    const Mcb* n = stack.back();
    stack.pop_back();
    if (n->use_count.load() != 0) return true;
    if (n->next_sibling != nullptr) stack.push_back(n->next_sibling);
    if (n->first_child != nullptr) stack.push_back(n->first_child);
  }
  return false;
}

// A node that leaves the tree leaves its merge counterpart too, so that a
// merge under way never follows a received node's link to a freed node.
void DropCounterpart(Mcb* node) {
  if (node->merge_counterpart == nullptr) return;
  // The back link is cleared only if the counterpart still points here; a link to another node
  // stays.
  if (node->merge_counterpart->matched == node) node->merge_counterpart->matched = nullptr;
  node->merge_counterpart = nullptr;
}

// Detaches a node in use: it keeps its place in the chain (and its
// children) but no longer names an item.
void Detach(int32_t drive, int32_t container, Mcb* node) {
  DropCounterpart(node);
  // The root, whose parent is itself, has no index entry, and an unlinked node has no parent to
  // update.
  if (node->parent != nullptr && node->parent != node) UnindexChild(node->parent, node);
  LeaveSideTable(drive, container, node);
  node->record = nullptr;
  node->name.assign(kDetachedName);
}

}  // namespace

// Folds each UTF-16 unit on its own. Indexing and lookup both build keys here, so they match.
std::u16string FoldedName(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& unit : folded) unit = platform::FoldCase(unit);
  return folded;
}

bool IsDotName(std::u16string_view name) { return name == u"." || name == u".."; }

std::recursive_mutex* TreeLock(int32_t drive, int32_t container) {
  if (!ValidTree(drive, container)) return nullptr;
  DriveContext* context = GetDriveContext(drive);
  return context == nullptr ? nullptr : &context->tree_locks[container];
}

Mcb* TreeRoot(int32_t drive, int32_t container) {
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  return GetDriveContext(drive)->tree_roots[container];
}

void SetTreeRoot(int32_t drive, int32_t container, Mcb* root) {
  if (TreeLock(drive, container) == nullptr) return;
  GetDriveContext(drive)->tree_roots[container] = root;
  if (root != nullptr) {
    Table(drive, container).by_inode.clear();  // a new tree starts from nothing
    // A root is recognised everywhere by its parent pointing to itself, which also ends upward
    // walks. A null root only clears the pointer and leaves the side table as it was.
    root->parent = root;
    EnterSideTable(drive, container, root);
  }
}

Mcb* McbOfInode(int32_t drive, int32_t container, uint32_t inode) {
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  const auto& map = Table(drive, container).by_inode;
  auto it = map.find(inode);
  return it == map.end() ? nullptr : it->second;
}

Mcb* NewMcb(core::InodeRecord* record, uint32_t inode, std::u16string_view name) {
  // Returns null when allocation fails. The new node is in no chain or side table yet.
  Mcb* node = new (std::nothrow) Mcb;
  if (node == nullptr) return nullptr;
  node->record = record;
  node->inode_number = inode;
  node->name.assign(name);
  return node;
}

// Neither unlinks the node nor touches its children; callers unlink it first or free a whole chain
// together.
void FreeMcb(int32_t drive, int32_t container, Mcb* node) {
  if (node == nullptr) return;
  if (ValidTree(drive, container)) LeaveSideTable(drive, container, node);
  DropCounterpart(node);
  delete node;
}

void AppendChildMcb(int32_t drive, int32_t container, Mcb* parent, Mcb* node, bool lock) {
  std::recursive_mutex* tree_lock = TreeLock(drive, container);
  if (tree_lock == nullptr || parent == nullptr || node == nullptr) return;
  // Passing lock as false serves callers that already hold the tree lock.
  std::unique_lock<std::recursive_mutex> guard(*tree_lock, std::defer_lock);
  if (lock) guard.lock();
  node->parent = parent;
  node->next_sibling = nullptr;
  // Appends at the tail: the node's prev link is the old last child, and first_child is set only
  // when the chain was empty.
  node->prev_sibling = parent->last_child;
  if (parent->last_child != nullptr) {
    parent->last_child->next_sibling = node;
  } else {
    parent->first_child = node;
  }
  parent->last_child = node;
  parent->ForgetListResumes();
  IndexChild(parent, node);
  EnterSideTable(drive, container, node);
}

void UnlinkMcb(int32_t drive, int32_t container, Mcb* node, bool lock) {
  std::recursive_mutex* tree_lock = TreeLock(drive, container);
  if (tree_lock == nullptr || node == nullptr) return;
  std::unique_lock<std::recursive_mutex> guard(*tree_lock, std::defer_lock);
  if (lock) guard.lock();
  Mcb* parent = node->parent;
  // The root and a node already out of a chain are left alone. An unlinked node keeps its
  // children.
  if (parent == nullptr || parent == node) return;
  if (node->prev_sibling != nullptr) {
    node->prev_sibling->next_sibling = node->next_sibling;
  } else {
    parent->first_child = node->next_sibling;
  }
  if (node->next_sibling != nullptr) {
    node->next_sibling->prev_sibling = node->prev_sibling;
  } else {
    parent->last_child = node->prev_sibling;
  }
  parent->ForgetListResumes();
  UnindexChild(parent, node);
  LeaveSideTable(drive, container, node);
  node->parent = nullptr;
  node->next_sibling = nullptr;
  node->prev_sibling = nullptr;
}

void FreeMcbSubtree(int32_t drive, int32_t container, Mcb* node) {
  // Post-order without recursion: a node is freed once its children are.
  std::vector<Mcb*> stack;
  // Pushes node and every sibling after it, so passing a first child frees the whole chain.
  // use_count is not checked.
  for (Mcb* n = node; n != nullptr; n = n->next_sibling) stack.push_back(n);
  while (!stack.empty()) {
    Mcb* top = stack.back();
    // Cutting the child chain before pushing it means that when top is back on top it has no
    // children and is freed. Example: A with A1, A2 gives stack A, A1, A2; A2 is freed, then A1,
    // then A.
    if (top->first_child != nullptr) {
      Mcb* child = top->first_child;
      top->first_child = nullptr;  // this chain is now on the stack
      top->last_child = nullptr;
      for (Mcb* c = child; c != nullptr; c = c->next_sibling) stack.push_back(c);
      continue;
    }
    stack.pop_back();
    FreeMcb(drive, container, top);
  }
}

void FreeTreeSparingHeld(int32_t drive, int32_t container, Mcb* root) {
  if (!ValidTree(drive, container) || root == nullptr) return;
  // The whole order first: the walk must not read links of freed nodes.
  const std::vector<Mcb*> order = SubtreePostOrder(root, true);
  SideTable& table = Table(drive, container);
  for (Mcb* node : order) {
    LeaveSideTable(drive, container, node);
    DropCounterpart(node);
    // An unheld node is deleted. A held one loses its record, name, links and index and goes to
    // orphans, so its holder's pointer stays valid until the last ReleaseMcb deletes it. The
    // container's root pointer is not touched here.
    if (node->use_count.load() == 0) {
      delete node;
      continue;
    }
    node->record = nullptr;
    node->name.assign(kDetachedName);
    node->parent = nullptr;
    node->next_sibling = nullptr;
    node->prev_sibling = nullptr;
    node->first_child = nullptr;
    node->last_child = nullptr;
    node->ForgetListResumes();
    node->child_index.reset();
    table.orphans.insert(node);
  }
}

std::vector<Mcb*> SubtreePostOrder(Mcb* node, bool with_node) {
  std::vector<Mcb*> order;
  if (node == nullptr) return order;
  // Without recursion: a node is emitted once all of its children were.
  std::vector<std::pair<Mcb*, bool>> stack;
  // Children are pushed in chain order, so the last child is expanded first.
  for (Mcb* c = node->first_child; c != nullptr; c = c->next_sibling) stack.push_back({c, false});
  while (!stack.empty()) {
    // An entry is expanded on its first visit, pushing its children, and emitted on its second,
    // after them. Example: a root with A (child A1) and B gives B, A1, A, then the root when
    // with_node.
    auto& [top, expanded] = stack.back();
    if (!expanded) {
      expanded = true;
      // top is copied before the pushes because push_back may reallocate the vector, after which
      // the structured binding no longer refers to a live element.
      Mcb* current = top;
      for (Mcb* c = current->first_child; c != nullptr; c = c->next_sibling) {
        stack.push_back({c, false});
      }
      continue;
    }
    order.push_back(top);
    stack.pop_back();
  }
  if (with_node) order.push_back(node);
  return order;
}

Mcb* CreateMcbForInode(int32_t drive, int32_t container, core::InodeRecord* record, uint32_t inode,
                       std::u16string_view name) {
  std::recursive_mutex* lock = TreeLock(drive, container);
  // A name that fails IsValidEntryName gives no node, and this is checked before locking.
  if (lock == nullptr || !IsValidEntryName(name)) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  const uint32_t slot = static_cast<uint32_t>(drive);
  const uint32_t c = static_cast<uint32_t>(container);
  bool loaded = false;
  // Without a given record, the inode is loaded for this call and unloaded at its end; a given
  // record is left to the caller.
  if (record == nullptr) {
    if (veskLoadInode(slot, c, inode, &record) != kVeskOk || record == nullptr) return nullptr;
    loaded = true;
  }
  Mcb* result = nullptr;
  Mcb* parent = McbOfInode(drive, container, record->parent_inode);
  // A node is made only when the parent inode already has a node and this inode has none.
  // Otherwise, or when allocation fails, the result is null.
  if (parent != nullptr && McbOfInode(drive, container, inode) == nullptr) {
    result = NewMcb(record, inode, name);
    if (result != nullptr) AppendChildMcb(drive, container, parent, result, false);
  }
  if (loaded) UnloadInodeOrLog(slot, c, inode);
  return result;
}

void RemoveMcb(int32_t drive, int32_t container, Mcb* node) {
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr || node == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  if (node->parent == node) return;  // the root goes only with its tree
  // If the node or any descendant is held, the node is detached in place and nothing is freed.
  // Otherwise the node is unlinked, then its child chain is freed, then the node itself.
  if (SubtreeHeld(node)) {
    Detach(drive, container, node);
    return;
  }
  UnlinkMcb(drive, container, node, false);
  // The children are taken off first, so FreeMcbSubtree gets the first child and frees the whole
  // chain with its descendants.
  Mcb* children = node->first_child;
  node->first_child = nullptr;
  node->last_child = nullptr;
  if (children != nullptr) FreeMcbSubtree(drive, container, children);
  FreeMcb(drive, container, node);
}

void RenameMcb(int32_t drive, int32_t container, const core::InodeRecord* record,
               std::u16string_view name) {
  if (record == nullptr || !IsValidEntryName(name)) return;
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  // The node is found through the side table by the record's inode number, so a detached node,
  // which is no longer there, is not renamed.
  Mcb* node = McbOfInode(drive, container, record->inode_number);
  if (node == nullptr) return;
  Mcb* parent = node->parent;
  // The root has no index entry. Removing and re-adding the entry files the node under its new
  // folded name.
  const bool indexed = parent != nullptr && parent != node;
  if (indexed) UnindexChild(parent, node);
  node->name.assign(name);
  if (indexed) IndexChild(parent, node);
}

void HoldMcb(int32_t drive, int32_t container, Mcb* node) {
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr || node == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  node->use_count.fetch_add(1);
}

void ReleaseMcb(int32_t drive, int32_t container, Mcb* node) {
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr || node == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  // fetch_sub returns the count before the decrement, so only the release that takes it from 1 to
  // 0 goes on.
  if (node->use_count.fetch_sub(1) != 1) return;
  // Orphans of a freed tree are already out of every chain and are simply deleted.
  if (Table(drive, container).orphans.erase(node) != 0) {
    delete node;
    return;
  }
  // A detached node that nobody holds any more and that has no children
  // left is freed now instead of at unmount.
  if (node->detached() && node->first_child == nullptr && node->parent != nullptr &&
      node->parent != node) {
    UnlinkMcb(drive, container, node, false);
    FreeMcb(drive, container, node);
  }
}

InodeMcbHold::InodeMcbHold(int32_t drive, int32_t container, uint32_t inode) {
  std::recursive_mutex* tree = TreeLock(drive, container);
  if (tree == nullptr) return;
  // The lock spans lookup and hold, so the node cannot be freed between them. When the inode has
  // no node, hold_ stays empty.
  std::lock_guard<std::recursive_mutex> guard(*tree);
  Mcb* node = McbOfInode(drive, container, inode);
  if (node != nullptr) hold_.emplace(drive, container, node);
}

}  // namespace vesk::client
