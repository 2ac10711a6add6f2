// Writing posted data: the pieces of a file that arrive from the server or
// a peer go straight into the blocks of the diff inode that carries their
// server file id; the block that makes the inode whole completes it and
// hands it to the diff application. And the guard that stops new download
// requests while block writes fail on a nearly full disk.
#ifndef VESK_CLIENT_SYNC_POST_DATA_WRITE_H_
#define VESK_CLIENT_SYNC_POST_DATA_WRITE_H_

#include <cstdint>

#include "client/volume/mcb.h"
#include "core/records.h"
#include "util/result_code.h"

namespace vesk::client {

// Free bytes the disk must keep before downloads go on after a failed write.
inline constexpr uint64_t kDiskFullReserveBytes = 52428800;

// Writes `length` bytes of `data` at `offset` of the diff inode of server
// file `file_id`. Only block-aligned pieces that fill a block or reach the
// end of the file are written; blocks already present are kept. kVeskOk when
// written or nothing was to be written (a node gone, a complete inode, a
// misplaced piece), or the failing VeskCore status.
[[nodiscard]] ResultCode WritePostData(int32_t drive, int64_t file_id, uint64_t offset,
                                       uint32_t length, const void* data);

// kVeskOk, or kVeskDiskSpaceShortage while the last block write failed and
// the disk of the drive's containers has kDiskFullReserveBytes or less free.
[[nodiscard]] ResultCode CheckDiskFull(int32_t drive);
// The disk-full flag (tests).
bool DiskFullFlag();
void SetDiskFullFlag(bool set);

// Completes diff inode `record` (node `node`, held by the caller, spin lock
// not held) when every block is present: applies it, tells the peers and
// the scheduler. Once only per inode. True when it completed now.
bool CompleteDiffIfWhole(int32_t drive, Mcb* node, core::InodeRecord* record);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_POST_DATA_WRITE_H_
