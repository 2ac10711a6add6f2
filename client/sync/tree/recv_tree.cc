#include "client/sync/tree/recv_tree.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "core/records.h"
#include "platform/case_fold.h"
#include "platform/debug_log.h"

namespace vesk::client {
namespace {

RecvTreeNode NodeValues(const RecvTreeRecord& r) {
  RecvTreeNode n;
  n.guid = r.guid;
  n.file_id = r.ID;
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
  return n;
}

// One sort of every record that is not a root, by (parent id, name under
// the case fold, list order); a directory's children are then one range of
// it. Each id becomes one node (the first met wins), so repeated ids and
// cycles end and the merge never meets two nodes of one item.
[[nodiscard]] ResultCode Build(std::vector<RecvTreeRecord>& records, bool move_names,
                               RecvTree* tree, size_t* unreached) {
  tree->nodes.clear();
  tree->root = nullptr;
  if (unreached != nullptr) *unreached = 0;
  RecvTreeRecord* root = nullptr;
  std::vector<uint32_t> order;
  order.reserve(records.size());
  for (uint32_t i = 0; i < records.size(); ++i) {
    if (!records[i].is_root()) {
      order.push_back(i);
    } else if (root == nullptr) {
      root = &records[i];
    }
  }
  if (root == nullptr) return kVeskOk;
  std::sort(order.begin(), order.end(), [&records](uint32_t a, uint32_t b) {
    const RecvTreeRecord& x = records[a];
    const RecvTreeRecord& y = records[b];
    if (x.ParentID != y.ParentID) return x.ParentID < y.ParentID;
    const int by_name = platform::CompareNamesIgnoringCase(x.name, y.name);
    if (by_name != 0) return by_name < 0;
    return a < b;
  });
  auto take = [&](RecvTreeRecord& r) -> RecvTreeNode* {
    RecvTreeNode* node = &tree->nodes.emplace_back(NodeValues(r));
    if (move_names) {
      node->name = std::move(r.name);
    } else {
      node->name = r.name;
    }
    return node;
  };
  tree->root = take(*root);
  size_t placed = 1;
  // Each id becomes one node: a repeated id (also the root's) is left out.
  std::unordered_set<uint64_t> ids{root->ID};
  std::unordered_set<uint64_t> expanded;
  std::vector<RecvTreeNode*> stack{tree->root};
  while (!stack.empty()) {
    RecvTreeNode* node = stack.back();
    stack.pop_back();
    if ((node->attributes & core::kAttributeDirectory) == 0) continue;
    if (!expanded.insert(node->file_id).second) continue;  // an id seen before: a cycle
    const uint64_t id = node->file_id;
    auto first =
        std::lower_bound(order.begin(), order.end(), id,
                         [&records](uint32_t i, uint64_t v) { return records[i].ParentID < v; });
    RecvTreeNode* last = nullptr;
    for (auto it = first; it != order.end() && records[*it].ParentID == id; ++it) {
      if (!ids.insert(records[*it].ID).second) continue;
      RecvTreeNode* child = take(records[*it]);
      ++placed;
      child->parent = node;
      if (last == nullptr) {
        node->first_child = child;
      } else {
        last->next_sibling = child;
      }
      last = child;
      stack.push_back(child);
    }
  }
  const size_t left_out = records.size() - placed;
  if (unreached != nullptr) *unreached = left_out;
  if (left_out != 0) {
    platform::DebugOutput("client", "received tree: %zu of %zu records not reached from the root",
                          left_out, records.size());
  }
  return kVeskOk;
}

}  // namespace

RecvTreeNode MakeRecvTreeNode(const RecvTreeRecord& r) {
  RecvTreeNode n = NodeValues(r);
  n.name = r.name;
  return n;
}

[[nodiscard]] ResultCode BuildRecvDirTree(const std::vector<RecvTreeRecord>& records,
                                          RecvTree* tree, size_t* unreached) {
  // Only names would be moved; the copy path leaves the records as they are.
  return Build(const_cast<std::vector<RecvTreeRecord>&>(records), false, tree, unreached);
}

[[nodiscard]] ResultCode BuildRecvDirTree(std::vector<RecvTreeRecord>&& records, RecvTree* tree,
                                          size_t* unreached) {
  return Build(records, true, tree, unreached);
}

}  // namespace vesk::client
