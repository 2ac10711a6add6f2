// The delta engine on the inodes of an open volume: the forms the sync
// engine calls, with the new file usually a master (container 0) and the
// old file the diff inode holding what the server has (container 1).
#ifndef VESK_CLIENT_SYNC_DELTA_CONTAINER_DELTA_H_
#define VESK_CLIENT_SYNC_DELTA_CONTAINER_DELTA_H_

#include <cstdint>

#include "client/sync/delta/block_delta.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::delta {

// How to rebuild inode `new_inode` of `new_container` from inode
// `old_inode` of `old_container`, both of volume `slot` (see
// compute_delta.h). An inode that does not load answers its status.
[[nodiscard]] ResultCode ComputeBlockDelta(uint32_t slot, uint32_t new_inode,
                                           uint32_t new_container, uint32_t old_inode,
                                           uint32_t old_container, CipherHandle* handle,
                                           BlockDelta* delta);

// Computes the delta of master `master_inode` (container 0) against the
// diff inode `old_diff_inode` (container 1) and writes it as a delta diff
// file into the empty diff inode `new_diff_inode` (container 1), its blocks
// marked dirty. On success with a change, the new diff inode gets its size
// (also in *diff_size) and kFlagDataToSend. When the content is
// unchanged nothing is written and *diff_size is 0. On any failure
// *diff_size is 0 and the new diff inode is left at size 0 with no blocks,
// so that its owner deletes it: a diff file with a size always holds every
// run's data.
[[nodiscard]] ResultCode WriteDiffFile(uint32_t slot, uint32_t master_inode,
                                       uint32_t old_diff_inode, uint32_t new_diff_inode,
                                       CipherHandle* handle, uint64_t* diff_size);

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_CONTAINER_DELTA_H_
