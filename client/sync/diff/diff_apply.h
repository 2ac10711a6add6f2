// The remote side of the diff inodes: once a diff inode the server announced
// is complete, a work item (kind 5) applies it to its master. A full copy
// becomes the master's content; a delta is applied to the local base copy
// into a new base copy, and the complete deltas after it in the chain
// follow.
//
// An apply never overwrites what the server has not seen: while the master
// has a build pending it answers "not ready" (the item retries), and while
// the newest diff made here is not yet accepted the change goes to the
// conflict handling.
//
// The file is replaced "through the drive", in place and under the master's
// replacing mark: the drive item remover makes sure nobody has it open while
// its record and blocks change, and that the drive forgets what it cached of
// the old content (a drive that drops its caches with a delete gets one,
// which the delete handler answers without change while the mark is set).
#ifndef VESK_CLIENT_SYNC_DIFF_APPLY_H_
#define VESK_CLIENT_SYNC_DIFF_APPLY_H_

#include <cstdint>

#include "client/sync/work/work_item.h"
#include "core/records.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::client {

// Delay before an apply that was in use or not ready runs again.
inline constexpr uint32_t kApplyRetryMs = 3000;

struct RemoteUpdateDiffItem {
  WorkItem item;
  uint32_t group_id;
  uint8_t group_guid[16];  // carried, not read
  int64_t diff_file_id;
  uint32_t diff_inode;
  uint32_t force;  // set after an "in use": apply again even if marked applied
};

// Queues the kind-5 item for diff inode `diff_inode` (server id
// `diff_file_id`) of the drive of `group_id`. kVeskOk when queued.
[[nodiscard]] ResultCode PostRemoteUpdate(uint32_t group_id, const Guid& group_guid,
                                          uint32_t diff_inode, int64_t diff_file_id);

// The kind-5 handler (owns the item).
void RemoteUpdateDiffFunc(WorkItem* item);

// Applies received diff inode `diff` to its master. kVeskOk (the outs say
// what was applied), kVeskDeny (the file is in use), kVeskPending (not
// ready: a build pending, or a chain entry still downloading), kVeskError
// (also for a full copy the file's base copy is already newer than: it is
// not put in).
[[nodiscard]] ResultCode ApplyRemoteDiffChain(int32_t drive, core::InodeRecord* diff,
                                              uint32_t* applied_version, uint32_t* applied_kind,
                                              bool force);

// Makes the full copy `full` the content of master `master`.
[[nodiscard]] ResultCode ApplyFullDiff(int32_t drive, core::InodeRecord* master,
                                       core::InodeRecord* full);

// Applies the complete delta `delta` to master's base copy into a new base
// copy, which becomes the master's content.
[[nodiscard]] ResultCode RemoteUpdateLocalDiff(int32_t drive, core::InodeRecord* master,
                                               core::InodeRecord* delta);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_DIFF_APPLY_H_
