// Building a container's tree from its directories at mount, and freeing it
// at unmount.
#ifndef VESK_CLIENT_VOLUME_MCB_LOAD_H_
#define VESK_CLIENT_VOLUME_MCB_LOAD_H_

#include <cstdint>

#include "client/volume/mcb.h"
#include "util/result_code.h"

namespace vesk::client {

struct DriveContext;

// What a load passed over. Nothing is ever deleted from a container because
// it could not be loaded: the entry stays for the consistency check.
struct TreeLoadReport {
  uint32_t unloadable_entries = 0;  // entries whose inode did not load
  uint32_t repeated_inodes = 0;     // entries naming an inode already in the tree (cycles)
  uint32_t unreadable_dirs = 0;     // directories whose entries could not be read
};

// Adds the nodes of every entry below `start` (its subtree only), without
// recursion. Caller holds the tree lock or is its only user.
void LoadTreeBelow(int32_t drive, int32_t container, Mcb* start, TreeLoadReport* report);

// Builds the tree of one container: the root (inode 2, name "\") and
// everything below it. kVeskError when the root cannot be loaded or the tree
// is already there.
[[nodiscard]] ResultCode LoadContainerTree(int32_t drive, int32_t container,
                                           TreeLoadReport* report);

// Both containers of the context's drive, 0 then 1.
[[nodiscard]] ResultCode LoadContainerTrees(DriveContext* context);

// Frees the container's tree and clears its root. A node still held is
// not freed: it leaves the tree and its last release frees it.
void FreeContainerTree(int32_t drive, int32_t container);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_MCB_LOAD_H_
