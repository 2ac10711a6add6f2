// The merge of received trees into a volume's local trees, as far as the
// mount needs it: the default folders of the second container ("Diff",
// "Deleted") and the special folders the context records.
//
// The mount-time merges run before the volume is published, so they have
// the volume to themselves and take no tree lock for their walk (the
// namespace operations they call take it where they need it).
#ifndef VESK_CLIENT_SYNC_LOCAL_TREE_MERGE_H_
#define VESK_CLIENT_SYNC_LOCAL_TREE_MERGE_H_

#include <cstdint>
#include <vector>

#include "client/sync/tree/recv_tree.h"
#include "util/result_code.h"

namespace vesk::client {

struct DriveContext;

// The records of the second container's default folders: its root, "Diff"
// (special folder of kind 1) and "Deleted" (kind 3), in this order.
std::vector<RecvTreeRecord> DefaultFolderRecords();

// Merges the top level of `received` into the second container: the root
// takes the received root's id; each child of the received root that the
// container's root lacks (by GUID) is created there, without a server id.
// kVeskError when either root is missing.
[[nodiscard]] ResultCode UpdateLocalDirTreeSecondary(DriveContext* context, RecvTree* received);

// The mount's merge: the second container's tree when it has a record
// beyond its root, the "Diff" folder, then, when `main` is given, the main
// container (UpdateLocalDirTreeMain), the priority folder, the diff files
// of new and changed files and the access list. *changed tells of a change
// in the main container (the default folders are none). The mount gives no
// main tree: the tree refresh it asks for brings the main container in line.
[[nodiscard]] ResultCode UpdateLocalDirTreeAll(DriveContext* context, RecvTree* main,
                                               RecvTree* second, int* changed);

// Records the main container's special folders of kinds 4 and 5 in the
// context (-1 when absent).
void RefreshSpecialFolders(int32_t drive);

// DefaultFolderRecords through BuildRecvDirTree and UpdateLocalDirTreeAll.
[[nodiscard]] ResultCode MergeDefaultFolders(DriveContext* context);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_LOCAL_TREE_MERGE_H_
