// Diff inodes named after a GUID of their own: the base copies made when a
// delta is applied, the rebuild targets of version copies and the diff files
// the server announces. Their name is the GUID's two 64-bit halves in
// hexadecimal without leading zeros ("%I64x%I64x").
#ifndef VESK_CLIENT_SYNC_DIFF_INODE_NAMES_H_
#define VESK_CLIENT_SYNC_DIFF_INODE_NAMES_H_

#include <cstdint>
#include <string>

#include "client/volume/namespace_ops.h"
#include "core/records.h"
#include "util/vesk_util.h"

namespace vesk::client {

std::u16string GuidDiffName(const Guid& guid);

// Creates an inode in the drive's Diff folder from `fields`: a zero GUID
// gets a fresh one and a zero creation time the clock's time. Returns its
// record (its tree node holds it), none when the folder or the inode cannot
// be had.
core::InodeRecord* CreateNamedDiffInode(int32_t drive, NewInodeFields* fields);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_DIFF_INODE_NAMES_H_
