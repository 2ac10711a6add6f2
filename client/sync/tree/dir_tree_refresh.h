// The directory-tree refresh: requests to bring a drive in line with the
// server, served by one thread. For each request the thread asks the
// server for the drive's whole tree and merges the answer into the main
// container, holding the drive's volume-busy lock throughout, so that no
// queue pass, pushed tree or unmount overlaps it. A drive's tree is asked
// for at most once a window; requests inside it are coalesced into one
// refresh that runs once the window has passed.
#ifndef VESK_CLIENT_SYNC_DIR_TREE_REFRESH_H_
#define VESK_CLIENT_SYNC_DIR_TREE_REFRESH_H_

#include <cstdint>

#include "proto/vesk_cmd_fwd.h"
#include "util/result_code.h"

namespace vesk::client {

// Shortest time between two tree requests of one drive.
inline constexpr uint32_t kTreeRequestWindowMs = 8000;

// Starts the thread (once), with `window_ms` between two tree requests of
// one drive (tests shorten it). False when it cannot be started.
bool InitDirTreeRefresh(uint32_t window_ms = kTreeRequestWindowMs);
// Stops the thread and waits for it (a merge under way ends between two
// items; a send under way ends when the channels close), then frees every
// request still queued.
void StopDirTreeRefresh();

// Queues a refresh of drive `drive` (0 to 25) for `group_id`, or, for 27
// and above, of every mounted drive in drive order with its own group; any
// other index is ignored. kVeskOk, or kVeskError when nothing was queued.
[[nodiscard]] ResultCode RequireUpdateLocalDirTree(int32_t drive, uint32_t group_id);

// A tree pushed by the GUI program: merged like a refresh's answer, under
// the volume-busy lock.
void OnCmdUpdateLocalDirTree(const VeskCmdUpdateLocalDirTree& message);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_DIR_TREE_REFRESH_H_
