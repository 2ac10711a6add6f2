/*
 * Builds a linked tree from a flat record list. It first indexes child records by parent id, then
 * walks depth-first from the first root record, linking each directory's children in
 * case-insensitive name order.
 */
#include "client/sync/recv_tree.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/records.h"
#include "platform/case_fold.h"

namespace vesk::client {

RecvTreeNode MakeRecvTreeNode(const RecvTreeRecord& r) {
  RecvTreeNode n;
  n.guid = r.guid;
  n.file_id = r.ID;
  // Only the low byte of FsFlags becomes attributes, and Key is cut to 32 bits.
  n.attributes = static_cast<uint8_t>(r.FsFlags & 0xFF);
  n.server_flags = r.VeskFlags;
  n.size = r.Size;
  n.creation_time = r.creation_time;
  n.access_time = r.access_time;
  n.write_time = r.write_time;
  n.change_time = r.change_time;
  n.key_word = static_cast<uint32_t>(r.Key);
  n.version = r.Version;
  n.base_version = r.version2;
  n.name = r.name;
  return n;
}

[[nodiscard]] ResultCode BuildRecvDirTree(const std::vector<RecvTreeRecord>& records,
                                          RecvTree* tree) {
  tree->nodes.clear();
  tree->root = nullptr;
  // Index: parent id -> its child records in list order (a root is nobody's child).
  std::unordered_map<uint64_t, std::vector<const RecvTreeRecord*>> children;
  const RecvTreeRecord* root = nullptr;
  for (const RecvTreeRecord& r : records) {
    if (r.is_root()) {
      if (root == nullptr) root = &r;
      continue;
    }
    children[r.ParentID].push_back(&r);
  }
  // With no root record the tree stays empty (root null) and the call still succeeds.
  if (root == nullptr) return kVeskOk;
  tree->root = &tree->nodes.emplace_back(MakeRecvTreeNode(*root));
  std::unordered_set<uint64_t> expanded;
  std::vector<RecvTreeNode*> stack{tree->root};
  while (!stack.empty()) {
    RecvTreeNode* node = stack.back();
    stack.pop_back();
    // A file node gets no children, even when records name it as their parent.
    if ((node->attributes & core::kAttributeDirectory) == 0) continue;
    if (!expanded.insert(node->file_id).second) continue;  // an id seen before: a cycle
    auto it = children.find(node->file_id);
    if (it == children.end()) continue;
    std::vector<const RecvTreeRecord*>& kids = it->second;
    // The sort is stable, so names equal ignoring case keep their list order.
    std::stable_sort(kids.begin(), kids.end(),
                     [](const RecvTreeRecord* a, const RecvTreeRecord* b) {
                       return platform::CompareNamesIgnoringCase(a->name, b->name) < 0;
                     });
    RecvTreeNode* last = nullptr;
    for (const RecvTreeRecord* record : kids) {
      RecvTreeNode* child = &tree->nodes.emplace_back(MakeRecvTreeNode(*record));
      child->parent = node;
      if (last == nullptr) {
        node->first_child = child;
      } else {
        last->next_sibling = child;
      }
      last = child;
      // Each child is pushed so that directories among them are expanded later; records whose
      // parent is never reached stay out of the tree.
      stack.push_back(child);
    }
  }
  return kVeskOk;
}

}  // namespace vesk::client
