// The local side of the diff inodes: when a written file is closed, a
// delayed work item (kind 26) builds what the server is to get. The first
// time that is a full copy (kind 1); later it is a delta (kind 2) against
// the local base copy, which is then refreshed (a kind-3 base made at the
// first delta and updated in place afterwards). Each new diff inode joins
// the master's chain and its create-diff-file command is queued.
//
// The close handler keeps at most one item pending per file: it raises the
// node's diff-pending counter before posting, and the item lowers it again
// on every path.
#ifndef VESK_CLIENT_SYNC_DIFF_BUILD_H_
#define VESK_CLIENT_SYNC_DIFF_BUILD_H_

#include <cstdint>

#include "client/common/written_file.h"
#include "client/sync/work/work_item.h"
#include "core/records.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::client {

// Delay of an update item.
inline constexpr uint32_t kUpdateDiffDelayMs = 3000;

struct UpdateDiffItem {
  WorkItem item;
  uint32_t group_id;  // the drive's group when posted
  uint32_t master_inode;
  uint8_t master_guid[16];
};

// Queues the kind-26 item of master `master_inode` (GUID `master_guid`) on
// the process work queue. A drive index outside 0 to 25 queues nothing.
// When nothing is queued, the counter the caller raised is lowered again.
// True when queued.
bool PostUpdateDiff(int32_t drive, uint32_t master_inode, const Guid& master_guid);

// Before a drive serves requests again: a file written when the process
// ended (the write's close never came, or came before its work was done)
// counts as closed, so that the next RepostWantedDiffs builds its diff.
void CloseWritesLeftOpen(int32_t drive);

// Posts the update item again for every master of drive `drive` that wants
// a diff and has no item pending: after a restart, the items of the closes
// just before the end are gone, and only the records tell of them.
void RepostWantedDiffs(int32_t drive);

// The kind-26 handler (owns the item).
void UpdateDiffFunc(WorkItem* item);

// Builds the next diff of master `master` (container 0) of drive `drive`.
// The caller holds the master's tree-node spin lock. kVeskOk unless the
// work fails (a fault, an unreadable base); "nothing changed" is kVeskOk.
[[nodiscard]] ResultCode BuildFileDiff(int32_t drive, core::InodeRecord* master);

// BuildFileDiff for a caller that holds no lock (the driver's delete, which
// keeps a copy of the file): takes the master's spin lock itself, builds
// only while the record still carries the GUID it had at the call, and
// builds from the master's first `size` bytes. The master's own size is
// lent for the build and given back before the lock is left, so no other
// holder of the lock ever sees the lent size. kVeskError when the master
// has no tree node or carries another GUID.
[[nodiscard]] ResultCode BuildFileDiffOfSize(int32_t drive, const core::InodeRecord* master,
                                             uint64_t size);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_DIFF_BUILD_H_
