// Creates a kill took away: the close (or mkdir) marks a new item's create as
// queued before the create's row is stored, and the mark lives in the
// record while the row lives in the queue's database. A process ended
// between the two leaves an item marked as on its way that no row will ever
// announce; a later close does not queue it either (the mark says it is
// queued). Once a mount is complete such items get their create again.
#ifndef VESK_CLIENT_SYNC_LOST_CREATES_H_
#define VESK_CLIENT_SYNC_LOST_CREATES_H_

#include <cstdint>

#include "util/result_code.h"

namespace vesk::client {

// For each item of the main tree of mounted `drive` without server id whose
// create is marked queued but has no create row: the create is queued now,
// folders before what they hold. A close racing with it may store its own
// row too; the queue sends the second create of a file never (the file
// has its server id by then).
[[nodiscard]] ResultCode QueueLostCreates(int32_t drive);

// The same below `folder` only, once the folder's create was accepted: a
// create waiting for its folder's is dropped when the server refuses the
// folder's, and its mark stays. So what was made in a folder whose create
// was refused reaches the server once a later create of the folder does.
[[nodiscard]] ResultCode QueueLostCreatesUnder(int32_t drive, uint32_t folder);

// The same for `item` itself and what it holds, for an item moved out of
// such a folder before the folder's create was accepted: that acceptance
// no longer finds it, so its create (dropped, its mark kept) is stored again
// from where it is now.
[[nodiscard]] ResultCode QueueLostCreatesFrom(int32_t drive, uint32_t item);

// Diff creates a refused create took away: a diff create whose master has
// no server id and no create waiting is dropped (it cannot go), so when the
// server refuses a file's create, the file's content goes nowhere. Once a
// later create of the file is accepted (`master_inode` in the main
// container now has its server id), every diff of its chain the server has
// not got and whose create row is gone is queued again, oldest first. A
// diff whose row is still there is left to it.
[[nodiscard]] ResultCode QueueLostDiffCreates(int32_t drive, uint32_t master_inode);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_LOST_CREATES_H_
