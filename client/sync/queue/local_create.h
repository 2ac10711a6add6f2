// The completion of a local creation once the server has accepted it: the
// queue processor hands the server's identifier of a new file (after
// VeskCmdCreateFile) or of a new diff file (after VeskCmdCreateDiffFile) to
// the local inode, which from then on is known to the server.
//
// Both run on a volume's queue-processor thread. They take the parent's and
// then the file node's spin lock, never both at once.
#ifndef VESK_CLIENT_SYNC_LOCAL_CREATE_H_
#define VESK_CLIENT_SYNC_LOCAL_CREATE_H_

#include <cstdint>
#include <string_view>

#include "client/common/flag_word.h"
#include "util/result_code.h"

namespace vesk::client {

// Flag-word bit of an inode with data to send.

// After VeskCmdCreateFile was accepted: finds the file of `file_uuid` (either
// GUID text form) in container 0 of the drive of `group_id` (by inode
// `inode_no`, then among the children of its parent `parent_inode_no` or of
// the node of `parent_id`, then in the whole tree) and, when the inode has no
// server id yet, stores `file_id` and clears kSyncNotOnServer and kSyncCreateQueued. A file
// that is gone meanwhile gets a delete of the server's new file queued,
// unless a delete of it already waits. kVeskError for an unknown group, a
// malformed GUID or a `file_id` of 0 (nothing is changed then).
[[nodiscard]] ResultCode LocalCreateFile(int32_t group_id, int64_t parent_id,
                                         std::string_view file_uuid, int64_t file_id,
                                         int32_t inode_no, int32_t parent_inode_no);

// After VeskCmdCreateDiffFile was accepted: finds the diff inode of
// `file_uuid` in container 1 (by `inode_no`, else among the Diff folder's
// children) and, when it has no server id yet, stores `file_id`, the diff
// server id made of the two words (low, high), and clears kSyncNotOnServer
// and kSyncCreateQueued; then, when the transfer check says so for its master, hands it to the
// transfers: for upload when it has data to send, else for download.
[[nodiscard]] ResultCode LocalCreateDiffFile(int32_t group_id, std::string_view file_uuid,
                                             int64_t file_id, uint32_t diff_id_low,
                                             uint32_t diff_id_high, int32_t inode_no);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_LOCAL_CREATE_H_
