// The queue processor: the thread of a mounted volume that sends the
// volume's stored commands (veskcmd_queue) one at a time, oldest first, and
// applies the server's answer to the local state.
//
// Ordering rules it keeps, so that the server's view stays consistent:
//   - a command goes only once its delay has passed;
//   - a command of a file the server does not know yet waits behind the
//     file's create; a create waits behind its parent's create; a command
//     whose create is gone is dropped;
//   - a command is refreshed from the file's current inode just before it is
//     sent, so it carries the latest server ids and size;
//   - a command that could not be delivered, or got a network error, stays
//     first and is sent again after kQueueRetryMs;
//   - a row that can never go (damaged, unparseable, of another code or
//     group, a delete without server id, a create of a file the server
//     already knows) is dropped with a debug line instead of blocking the
//     rows behind it.
//
// Every path that keeps a row wakes the thread again, so no row waits for a
// wake-up that never comes. A pass holds the volume's server_order_lock
// throughout, so a tree refresh of the drive and the sending of its commands
// never overlap on the server, and its busy_lock for all but the round trip,
// so that a pushed tree is merged while a command is on its way. It sleeps
// holding neither; sleeps end early when the queue stops.
#ifndef VESK_CLIENT_SYNC_QUEUE_PROCESSOR_H_
#define VESK_CLIENT_SYNC_QUEUE_PROCESSOR_H_

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "util/result_code.h"

namespace vesk::client {

struct DriveContext;

// A pass that finds the volume busy (tree refresh) tries again after this.
inline constexpr uint32_t kQueueBusyRetryMs = 1000;
// A command stored again behind a create it waits for gets this delay.
inline constexpr uint32_t kWaitBehindCreateMs = 500;
// VeskCmdFileError code of a create the server refused.
inline constexpr int32_t kFileErrorServerRefused = 100;

// Thread routine: one pass per wake-up of queue_semaphore; returns when the
// queue stops.
void QueueProcessor(DriveContext* context);

// One pass: the oldest row is sent, kept, stored again or dropped.
void QueueProcessorPass(DriveContext* context);

// Brings the stored command of `inode` (in `container` of `drive`) up to
// date before it is sent: kVeskOk to send *cmd (possibly serialised anew),
// kVeskPending to store it again behind the create it waits for, kVeskError
// to drop it. A create takes its parent's server id and the current size; a
// rename the file's and the parent's server ids; a diff create its master's
// server id (dropped when the master no longer carries the diff's master
// GUID). Other commands go unchanged.
[[nodiscard]] ResultCode RefreshQueuedCommand(int32_t drive, int32_t container,
                                              const core::InodeRecord& inode, int32_t cmd_code,
                                              std::vector<uint8_t>* cmd);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_QUEUE_PROCESSOR_H_
