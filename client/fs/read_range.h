// The check a read makes before it touches a file's data: are all blocks of
// the range local (allocated here, or held by the file's diff inode)?
#ifndef VESK_CLIENT_FS_READ_RANGE_H_
#define VESK_CLIENT_FS_READ_RANGE_H_

#include <cstdint>

#include "client/fs/fs_hooks.h"
#include "core/records.h"
#include "util/result_code.h"

namespace vesk::client {

// kVeskOk when every block of [offset, offset + length) that the file's
// chain has is local. Otherwise the missing blocks' download is scheduled
// (the prefetch hook, given their file block numbers and address entries)
// and its answer returned, which is never kVeskOk. kVeskError for an inode
// that cannot be loaded or a chain shorter than its address count. The
// caller holds the main container's reader lock when the answer must stay
// true for a following read.
[[nodiscard]] ResultCode CheckReadRangeLocal(const FsHooks& hooks, int32_t drive, uint32_t inode,
                                             uint64_t offset, uint64_t length);
// The same for the record of an inode the caller holds loaded: a read
// checks the range of the record it reads, with no load of its own.
[[nodiscard]] ResultCode CheckReadRangeLocal(const FsHooks& hooks, int32_t drive,
                                             core::InodeRecord* record, uint64_t offset,
                                             uint64_t length);

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_READ_RANGE_H_
