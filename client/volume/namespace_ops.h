// Changes to a container's namespace made from inside the client (not
// through the driver): create, delete, delete a subtree, rename and move.
// Each keeps the container's directories, the inode records and the
// in-memory tree in agreement. Callers run on the work-queue worker and
// hold the parent's spin lock where they need it (the rename takes its own).
#ifndef VESK_CLIENT_VOLUME_NAMESPACE_OPS_H_
#define VESK_CLIENT_VOLUME_NAMESPACE_OPS_H_

#include <cstdint>
#include <string_view>

#include "client/volume/mcb.h"
#include "core/records.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::client {

// The server's metadata of an item to create.
struct NewInodeFields {
  uint64_t access_time = 0;  // FILETIME
  uint64_t write_time = 0;
  uint64_t creation_time = 0;
  uint8_t attributes = 0;  // 0x10: a directory
  uint64_t size = 0;       // files only
  uint64_t file_id = 0;
  Guid guid{};
  uint32_t server_flag_bits = 0;  // or-ed into the server flag word
  uint32_t sync_flag_bits = 0;    // or-ed into the sync flags
  uint32_t key_word = 0;
  uint32_t version = 0;
  uint32_t base_version = 0;
  uint32_t diff_type = 0;
  uint64_t diff_file_id = 0;
  bool allocate_data = false;
};

// Longest name a rename accepts.
inline constexpr size_t kMaxRenameNameUnits = 128;

// Creates a file or directory named `name` in the directory of `parent`
// and its tree node, which is returned. None, with nothing left behind, for
// a refused name, a name that exists in the parent (under the case fold),
// a parent without node, or any failure of the storage kernel.
Mcb* InternalCreateInode(int32_t drive, int32_t container, const core::InodeRecord* parent,
                         std::u16string_view name, const NewInodeFields& fields);

// Removes `inode`'s entry from directory `parent`, then frees its chain and
// the inode. When the entry cannot be removed the inode is kept (an inode
// freed under a live entry would let the entry name a reused inode) and
// the failure returned; so is an inode whose chain cannot be freed (its
// blocks would be lost), unnamed for the check to find. The tree is not
// touched.
[[nodiscard]] ResultCode InternalDeleteInode(int32_t drive, int32_t container, uint32_t parent,
                                             uint32_t inode);

// InternalDeleteInode for every node below `node`, children before their
// parents, then for `node` itself when `with_node`. The tree is not
// touched. Answers kVeskOk; a delete that fails is logged.
[[nodiscard]] ResultCode InternalDeleteTree(int32_t drive, int32_t container, Mcb* node,
                                            bool with_node);

// Renames and moves inode `inode` from directory `source` to directory
// `destination` under `name`:
//   kVeskError for a refused name (or longer than kMaxRenameNameUnits), a
//   destination that is the item or inside it, a missing node or inode;
//   kVeskItemExisted when another item of the destination has the name
//   (under the case fold); the item's own name in its own folder is only
//   respelled, and the identical name changes nothing (kVeskOk);
//   the storage kernel's failure otherwise, with the entry back in the
//   source under its old name.
// The item's tree node is moved, not remade, so it keeps its state. Takes
// the two parents' spin locks in order of inode number. Tells the shell.
[[nodiscard]] ResultCode InternalRenameInode(int32_t drive, int32_t container, uint32_t inode,
                                             uint32_t source, uint32_t destination,
                                             std::u16string_view name);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_NAMESPACE_OPS_H_
