// Received directory trees: the server describes a drive as a flat list of
// file records; the merge turns such a list into a tree of RecvTreeNode,
// each directory's children sorted by name, and walks it against the local
// tree of a container.
//
// Invariants of a built tree: every node belongs to the RecvTree that made
// it and lives as long as that tree; the root is the first record that is
// its own parent; each id becomes at most one node (a repeated id, the
// root's included, is left out), so a list whose parent links form a
// cycle, or that repeats an id, still gives a finite tree.
#ifndef VESK_CLIENT_SYNC_RECV_TREE_H_
#define VESK_CLIENT_SYNC_RECV_TREE_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "client/volume/recv_tree_node.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::client {

// One received file record.
struct RecvTreeRecord {
  uint64_t ID = 0;
  Guid guid{};
  uint64_t ParentID = 0;
  uint32_t FsFlags = 0;  // the low byte holds the attributes (0x10: a directory)
  uint32_t VeskFlags = 0;
  uint64_t creation_time = 0;  // FILETIMEs
  uint64_t access_time = 0;
  uint64_t write_time = 0;
  uint64_t change_time = 0;
  uint64_t Size = 0;
  uint64_t Key = 0;
  std::u16string name;
  uint32_t DiffType = 0;
  int32_t Version = 0;
  uint32_t version2 = 0;  // equal to Version

  bool is_root() const { return ParentID == ID; }
};

// Owns the nodes of one received tree.
struct RecvTree {
  std::deque<RecvTreeNode> nodes;
  RecvTreeNode* root = nullptr;  // none when the list had no root record

  RecvTree() = default;
  RecvTree(const RecvTree&) = delete;
  RecvTree& operator=(const RecvTree&) = delete;
};

// A node with the record's values (not linked).
RecvTreeNode MakeRecvTreeNode(const RecvTreeRecord& record);

// Builds the tree of `records` into `tree` (emptied first): the root, then
// below every directory its child records sorted by name under the one case
// fold (list order among equal names). Records not reachable from the root
// are left out and counted in *unreached (when given). kVeskOk; the root is
// none when no record is its own parent. The rvalue form moves the names
// out of the records.
[[nodiscard]] ResultCode BuildRecvDirTree(const std::vector<RecvTreeRecord>& records,
                                          RecvTree* tree, size_t* unreached = nullptr);
[[nodiscard]] ResultCode BuildRecvDirTree(std::vector<RecvTreeRecord>&& records, RecvTree* tree,
                                          size_t* unreached = nullptr);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_RECV_TREE_H_
