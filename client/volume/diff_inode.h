// The hidden diff inode of a file: an inode in the second container's
// "Diff" folder that holds the blocks of a change until it is sent.
#ifndef VESK_CLIENT_VOLUME_DIFF_INODE_H_
#define VESK_CLIENT_VOLUME_DIFF_INODE_H_

#include <cstdint>
#include <string>

#include "core/records.h"
#include "util/vesk_util.h"

namespace vesk::client {

// The name of the diff inode made for `guid`: 16 lower-case hexadecimal
// digits of MyFnv64_2 over the first 16 UTF-16 units of the GUID's two
// 64-bit halves printed as 32 hexadecimal digits.
std::u16string DiffInodeName(const Guid& guid);

// Makes a diff inode for master record `master` of drive `drive` under the
// "Diff" folder (special folder kDiffFolder of the drive's context), of
// `kind` (its diff type; kind 3 adds kSyncNeverSent). Its name goes to
// *name. `sync_bits` join its sync flags as it is made, so that no moment
// sees it without them. Returns its record, none when the folder or the
// inode cannot be had.
core::InodeRecord* CreateDiffFileInode(int32_t drive, const core::InodeRecord* master,
                                       uint32_t kind, std::u16string* name, uint32_t sync_bits = 0);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_DIFF_INODE_H_
