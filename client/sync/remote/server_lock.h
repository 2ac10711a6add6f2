// Server locks on files opened for writing. The driver's access check takes
// the lock (TakeServerLockForOpen: one request to the server for the first
// write-open, a count for each further one) and its close gives it back
// (ReleaseServerLockForClose: the release is queued when the last open
// goes, and sent 5 s later unless the file was opened again). The volume's
// memory-queue thread hands the server's answers to the three hook
// functions, and other devices' locks arrive as notifications.
//
// State: a node's lock_owner is the ClientID holding the server lock (0 for
// none), its lock_count the local opens that use our lock. Each take has its
// own wait record, so answers to concurrent takes never cross: an answer
// goes to the oldest open wait for its file, and one that finds no wait (it
// came after its wait gave up) is a lock we hold without a user, which is
// given back.
#ifndef VESK_CLIENT_SYNC_SERVER_LOCK_H_
#define VESK_CLIENT_SYNC_SERVER_LOCK_H_

#include <cstddef>
#include <cstdint>

#include "client/channel/gui_handlers.h"
#include "core/records.h"
#include "util/result_code.h"

namespace vesk::client {

// How long a take waits for the server's answer.
inline constexpr uint32_t kLockWaitMs = 6000;

// Asks the server for the lock of `inode` and waits up to `wait_ms` for the
// answer. kVeskOk when it names this client (the node's owner becomes this
// client and its count goes up by one), else kVeskError.
[[nodiscard]] ResultCode LockFileOnServer(int32_t drive, int32_t container,
                                          const core::InodeRecord* inode,
                                          uint32_t wait_ms = kLockWaitMs);
// Queues the release of the lock of `inode` (sent after the release delay).
[[nodiscard]] ResultCode UnlockFileOnServer(int32_t drive, int32_t container,
                                            const core::InodeRecord* inode);

// A write-open: counts up when this client already owns the lock, asks the
// server otherwise. kVeskOk when the open may write.
[[nodiscard]] ResultCode TakeServerLockForOpen(int32_t drive, int32_t container,
                                               const core::InodeRecord* inode);
// The close of a write-open: counts down; the last one queues the release.
[[nodiscard]] ResultCode ReleaseServerLockForClose(int32_t drive, int32_t container,
                                                   const core::InodeRecord* inode);

// The memory-queue thread's hooks.
void SignalLockReply(int64_t locker_id, int64_t file_id);
bool CanReleaseServerLock(int32_t drive, int64_t file_id, uint32_t inode_no);
void ClearServerLock(int32_t drive, uint32_t inode_no, int64_t file_id);

// Takes waiting for their answer (for tests and diagnostics).
size_t OpenLockWaits();

// VeskMsgFileLock: another device took or gave back a lock.
void OnMsgFileLock(const MsgFileLockArgs& args);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_SERVER_LOCK_H_
