// Mcb: one node of the in-memory tree that mirrors a container's directories.
//
// For each mounted volume the client keeps one tree per container. A node
// stands for one file or directory: it links to its parent, its siblings and
// its children, names the item, and points at the item's InodeRecord in the
// container's mapped inode table. It also carries state that lives only in
// memory (use and lock counts, transfer progress, the state flags behind the
// overlay icons) and the spin-lock word that serialises work on the item.
//
// Invariants, all kept under the container's tree lock (the DriveContext's
// tree_locks[container], re-entrant):
//   - Every node below the root is reachable from the root through
//     first_child / next_sibling, and sits in exactly one child chain.
//     prev_sibling and last_child mirror that chain so that appends and
//     unlinks take constant time.
//   - The root's parent is the root itself.
//   - The stored record's tree_node field stays 0: the node of an inode is
//     found through the tree's side table (McbOfInode), which holds exactly
//     the attached nodes that have a record.
//   - A directory node's name index holds exactly its attached children that
//     have a record, under their folded names.
//   - A node whose use count is not 0 is never freed; a removal only detaches
//     it (no record, name ":"), and the last release frees a detached node.
//
// Counters marked atomic are changed without the tree lock.
#ifndef VESK_CLIENT_VOLUME_MCB_H_
#define VESK_CLIENT_VOLUME_MCB_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/volume/node_flags.h"
#include "core/records.h"
#include "util/vesk_util.h"

namespace vesk::client {

struct RecvTreeNode;  // a node of a tree received from the server

// The name a detached node carries.
inline constexpr std::u16string_view kDetachedName = u":";

// Folded name -> attached children with a record, of one directory node.
using McbNameIndex = std::unordered_multimap<std::u16string, struct Mcb*>;

struct Mcb {
  std::atomic<int32_t> use_count{0};
  Mcb* parent = nullptr;
  Mcb* next_sibling = nullptr;
  Mcb* prev_sibling = nullptr;
  Mcb* first_child = nullptr;
  Mcb* last_child = nullptr;
  core::InodeRecord* record = nullptr;  // none for a detached node
  uint32_t inode_number = core::kNoInode;
  RecvTreeNode* merge_counterpart = nullptr;  // set by the merges of received trees
  // Merges in a row that kept the item where it is although the server has
  // it elsewhere (they could not put it there); guarded by the tree lock.
  uint8_t unplaced_merges = 0;
  uint32_t spin_lock = 0;                // the item's VeskCore spin-lock word
  std::atomic<uint16_t> state_flags{0};  // node_flags.h
  std::atomic<uint32_t> change_counter{0};
  std::atomic<uint32_t> rename_counter{0};
  std::atomic<uint32_t> close_counter{0};
  std::atomic<uint32_t> diff_pending{0};
  std::atomic<uint64_t> lock_owner{0};
  std::atomic<int32_t> lock_count{0};
  uint32_t stamp = 0;
  uint32_t reported_blocks = 0;
  std::atomic<int64_t> transferred_bytes{0};
  uint32_t transfer_start = 0;
  std::u16string name;

  // Children by folded name; made for the first child that has a record.
  std::unique_ptr<McbNameIndex> child_index;
  // Where the last listings of this directory stopped (several may run
  // interleaved), so that each resumes in constant time. Cleared whenever
  // the child chain changes.
  struct ListResume {
    Mcb* node = nullptr;  // the child last listed
    uint32_t position = 0;
  };
  static constexpr size_t kListResumes = 4;
  ListResume list_resumes[kListResumes];
  uint8_t list_resume_next = 0;  // the slot a new listing takes
  void ForgetListResumes() {
    for (ListResume& resume : list_resumes) resume = ListResume();
  }

  bool detached() const { return record == nullptr; }
};

// The folded form of a name (the one fold of platform/case_fold.h).
std::u16string FoldedName(std::u16string_view name);

// True for "." and "..".
bool IsDotName(std::u16string_view name);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_MCB_H_
