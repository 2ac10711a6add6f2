/*
 * Answers queries on a container's node tree under that container's recursive tree lock. It scans
 * one parent's child chain, looks a name up in the parent's folded-name index, walks a subtree
 * depth-first with an explicit stack, and follows parent links upward. Whole-tree file-id searches
 * first try a per-container map of hints, and a hint is checked against the node it names before
 * it is used. Path lookups split a backslash path and resolve it one component at a time through
 * the name index, holding the lock across every step. The lock is recursive, so these functions
 * call one another while it is already held.
 */
#include "client/volume/mcb_lookup.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/common/flag_word.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_tree.h"
#include "platform/case_fold.h"
#include "platform/crash_guard.h"

namespace vesk::client {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Visits `start`'s subtree (start's siblings excluded) without recursion,
// passing over "." / ".." and detached nodes; stops at the first node for
// which `visit` answers true and returns it.
template <typename Visit>
Mcb* WalkBelow(Mcb* start, Visit&& visit) {
  if (start == nullptr) return nullptr;
  std::vector<Mcb*> stack{start};
  while (!stack.empty()) {
    Mcb* n = stack.back();
    stack.pop_back();
    // A dot name or a node without a record is not handed to visit, but its siblings and children
    // are still walked.
    if (!IsDotName(n->name) && n->record != nullptr && visit(n)) return n;
    // Skipping only start's own sibling link keeps the walk inside start's subtree; siblings of
    // nodes below start are followed. The next sibling is pushed before the first child, so
    // children are visited before later siblings, in depth-first pre-order.
    if (n != start && n->next_sibling != nullptr) stack.push_back(n->next_sibling);
    if (n->first_child != nullptr) stack.push_back(n->first_child);
  }
  return nullptr;
}

// Where lookups by file id last found their nodes: file id -> inode number,
// per drive and container, read and written only under that container's
// tree lock. A hint, never trusted: a hit is checked against the node's
// record, so a stale entry (item deleted, id reused, volume remounted)
// costs one walk of the tree and never gives a wrong node.
constexpr size_t kMaxFileIdHints = 1 << 20;
std::unordered_map<uint64_t, uint32_t>& FileIdHints(int32_t drive, int32_t container) {
  // Allocated once and never freed: one map per drive and container, indexed without a bounds
  // check. Callers pass indices that TreeLock has already accepted.
  static auto* hints = new std::unordered_map<uint64_t, uint32_t>[kDriveCount][2];
  return hints[drive][container];
}

// Scans the parent's child chain in order and passes over children without a record; a parent
// without a record yields none.
template <typename Match>
Mcb* FindChild(int32_t drive, int32_t container, Mcb* parent, Match&& match) {
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr || parent == nullptr) return nullptr;
  Guard guard(*lock);
  if (parent->record == nullptr) return nullptr;
  for (Mcb* c = parent->first_child; c != nullptr; c = c->next_sibling) {
    if (c->record != nullptr && match(*c->record)) return c;
  }
  return nullptr;
}

}  // namespace

uint32_t SpecialFolderKindBit(int kind) {
  switch (kind) {
    case kReceivedDocsKind:
      return kServerInboxFolder;
    case kDiffKind:
      return kServerDiffFolder;
    case kKind2:
      return kServerKind2Folder;
    case kDeletedKind:
      return kServerLocalOnlyChildren;  // the Deleted folder
    case kPriorityKind:
      return kServerPriorityFolder;
    case kKind5:
      return kServerHoldingFolder;
    default:
      return 0;
  }
}

Mcb* FindChildMcbByFileId(int32_t drive, int32_t container, Mcb* parent, uint64_t file_id) {
  return FindChild(drive, container, parent,
                   [&](const core::InodeRecord& r) { return r.file_id == file_id; });
}

Mcb* FindChildMcbByFileUuid(int32_t drive, int32_t container, Mcb* parent, const Guid& guid) {
  return FindChild(drive, container, parent, [&](const core::InodeRecord& r) {
    return std::memcmp(r.guid, &guid, sizeof(r.guid)) == 0;
  });
}

Mcb* FindChildMcbByName(int32_t drive, int32_t container, Mcb* parent, std::u16string_view name) {
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr || parent == nullptr) return nullptr;
  Guard guard(*lock);
  // child_index is created only when a child with a record is first indexed, so a parent that
  // never had one has no named children.
  if (parent->record == nullptr || !parent->child_index) return nullptr;
  // The key is folded the same way as when children are indexed, so names that differ only in case
  // meet.
  auto it = parent->child_index->find(FoldedName(name));
  return it == parent->child_index->end() ? nullptr : it->second;
}

Mcb* GetSpecialFolderMcb(int32_t drive, int32_t container, int kind) {
  const uint32_t bit = SpecialFolderKindBit(kind);
  // An unknown kind gives bit 0, which could match nothing, so it returns before taking the lock.
  if (bit == 0) return nullptr;
  return platform::GuardedCall<Mcb*>(nullptr, [&]() -> Mcb* {
    std::recursive_mutex* lock = TreeLock(drive, container);
    if (lock == nullptr) return nullptr;
    Guard guard(*lock);
    Mcb* root = TreeRoot(drive, container);
    if (root == nullptr) return nullptr;
    // Only the root's direct children are searched. The first one whose flags carry both
    // kServerSpecialFolder and the kind's bit wins.
    for (Mcb* c = root->first_child; c != nullptr; c = c->next_sibling) {
      if (c->record == nullptr) continue;
      const uint32_t flags = c->record->server_flags;
      if ((flags & kServerSpecialFolder) != 0 && (flags & bit) != 0) return c;
    }
    return nullptr;
  });
}

Mcb* FindMcbByFileIdUnder(int32_t drive, int32_t container, Mcb* start, uint64_t file_id) {
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr) return nullptr;
  Guard guard(*lock);
  // The predicate may dereference record because WalkBelow never visits a node without one.
  return WalkBelow(start, [&](Mcb* n) { return n->record->file_id == file_id; });
}

Mcb* FindMcbByFileUuidUnder(int32_t drive, int32_t container, Mcb* start, const Guid& guid) {
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr) return nullptr;
  Guard guard(*lock);
  return WalkBelow(start, [&](Mcb* n) {
    return std::memcmp(n->record->guid, &guid, sizeof(n->record->guid)) == 0;
  });
}

Mcb* FindMcbByFileId(int32_t drive, int32_t container, uint64_t file_id) {
  return platform::GuardedCall<Mcb*>(nullptr, [&]() -> Mcb* {
    std::recursive_mutex* lock = TreeLock(drive, container);
    if (lock == nullptr) return nullptr;
    Guard guard(*lock);
    // Id 0 names every file the server does not know yet: always walked.
    if (file_id == 0) return FindMcbByFileIdUnder(drive, container, TreeRoot(drive, container), 0);
    // Example: hint 42 -> inode 17. If inode 17's node still has file id 42 and is not a dot
    // entry, it is returned without a walk. If it now has id 99, the walk runs; finding id 42 at
    // inode 30, it rewrites the hint to 30. If id 42 is gone, the hint is erased.
    auto& hints = FileIdHints(drive, container);
    auto hint = hints.find(file_id);
    if (hint != hints.end()) {
      Mcb* node = McbOfInode(drive, container, hint->second);
      if (node != nullptr && node->record != nullptr && node->record->file_id == file_id &&
          !IsDotName(node->name)) {
        return node;
      }
    }
    Mcb* found = FindMcbByFileIdUnder(drive, container, TreeRoot(drive, container), file_id);
    if (found == nullptr) {
      if (hint != hints.end()) hints.erase(hint);
      return nullptr;
    }
    // At kMaxFileIdHints entries the whole map is emptied rather than trimmed, which bounds its
    // memory; later lookups refill it.
    if (hints.size() >= kMaxFileIdHints) hints.clear();
    hints[file_id] = found->inode_number;
    return found;
  });
}

Mcb* FindMcbByFileUuid(int32_t drive, int32_t container, const Guid& guid) {
  return platform::GuardedCall<Mcb*>(nullptr, [&] {
    return FindMcbByFileUuidUnder(drive, container, TreeRoot(drive, container), guid);
  });
}

uint64_t GetSubtreeFileSize(int32_t drive, int32_t container, Mcb* node) {
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr) return 0;
  Guard guard(*lock);
  uint64_t total = 0;
  // visit always answers false, so the walk covers the whole subtree and only sums. The node
  // itself is included unless it is detached or a dot entry.
  WalkBelow(node, [&](Mcb* n) {
    const core::InodeRecord& r = *n->record;
    if ((r.attributes & core::kAttributeDirectory) == 0 &&
        (LoadFlagWord(&r) & kFlagDataToSend) == 0) {
      total += r.size;
    }
    return false;
  });
  return total;
}

bool FindInodeByPath(int32_t drive, int32_t container, std::u16string_view path, uint32_t* inode,
                     Mcb** node) {
  // The outputs are reset first, so every false return leaves inode at kNoInode and node null.
  if (inode != nullptr) *inode = core::kNoInode;
  if (node != nullptr) *node = nullptr;
  std::vector<std::u16string_view> parts;
  size_t at = 0;
  // Splits on backslashes and drops empty components. Example "\a\b": at 0 nothing, at 1 "a", at 3
  // "b", then at 5 exceeds size 4 and the loop ends. "a\\b" gives the same parts.
  while (at <= path.size()) {
    size_t end = path.find(u'\\', at);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    // Fails as soon as a 128th component appears, before any lock is taken.
    if (parts.size() > static_cast<size_t>(kMaxPathComponents)) return false;
    at = end + 1;
  }
  std::recursive_mutex* lock = TreeLock(drive, container);
  if (lock == nullptr) return false;
  Guard guard(*lock);
  Mcb* current = TreeRoot(drive, container);
  if (current == nullptr) return false;
  // Only the exact path "\" means the root. An empty path, or one made only of backslashes such as
  // "\\", has no parts and is not found.
  if (path != u"\\" && parts.empty()) return false;
  for (std::u16string_view part : parts) {
    current = FindChildMcbByName(drive, container, current, part);
    if (current == nullptr) return false;
  }
  // This mainly matters for "\", where no name lookup ran: a root without a record is not found.
  if (current->record == nullptr) return false;
  if (inode != nullptr) *inode = current->inode_number;
  if (node != nullptr) *node = current;
  return true;
}

Mcb* FindMcbByDrivePath(int32_t drive, int32_t container, std::u16string_view path) {
  // Everything before the first colon is ignored, because the drive comes from the argument.
  // "X:\a" resolves "\a", and a failed lookup leaves node null.
  const size_t colon = path.find(u':');
  if (colon == std::u16string_view::npos) return nullptr;
  Mcb* node = nullptr;
  FindInodeByPath(drive, container, path.substr(colon + 1), nullptr, &node);
  return node;
}

bool IsNameOnMcbPath(int32_t drive, int32_t container, Mcb* node, std::u16string_view name) {
  return platform::GuardedCallWithoutDump<bool>(false, [&] {
    std::recursive_mutex* lock = TreeLock(drive, container);
    if (lock == nullptr || node == nullptr) return false;
    Guard guard(*lock);
    // Compares names case-insensitively, starting with node itself. The walk stops after the root,
    // whose parent is itself, or at a node with no parent.
    for (Mcb* n = node;; n = n->parent) {
      if (platform::NamesEqualIgnoringCase(n->name, name)) return true;
      if (n->parent == nullptr || n->parent == n) return false;
    }
  });
}

bool TestPathInodeFlag(int32_t drive, std::u16string_view path) {
  const size_t colon = path.find(u':');
  if (colon == std::u16string_view::npos) return false;
  // Container 0's lock is held across the lookup and the flag read, so the node found cannot be
  // freed in between; FindInodeByPath relocks it recursively.
  std::recursive_mutex* lock = TreeLock(drive, 0);
  if (lock == nullptr) return false;
  Guard guard(*lock);
  Mcb* node = nullptr;
  if (!FindInodeByPath(drive, 0, path.substr(colon + 1), nullptr, &node)) return false;
  // A true return from FindInodeByPath guarantees that node and its record are set.
  return (LoadSyncFlags(node->record) & kSyncPathFlag) != 0;
}

}  // namespace vesk::client
