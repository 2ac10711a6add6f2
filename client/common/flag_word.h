// Bits of an inode record's flag word (InodeRecord::flag_word), read and
// changed through LoadFlagWord / SetFlagWordBits (sync_flag_access.h).
//
// Every write sets kFlagDataToSend (the storage kernel and the write
// handler); the other bits are the client's own. A master is an inode of container 0 (the drive's
// tree); a diff inode lives in container 1 (the Diff folder). Where a bit reads differently on the
// two, its comment says so.
#ifndef VESK_CLIENT_COMMON_FLAG_WORD_H_
#define VESK_CLIENT_COMMON_FLAG_WORD_H_

#include <cstdint>

namespace vesk::client {

// 0x1, 0x2, 0x4, master: the driver changed the attributes, the size or the
// times (MarkInodeChanged). Nothing in the client reads them back.
inline constexpr uint32_t kFlagAttributesChanged = 0x01;
inline constexpr uint32_t kFlagSizeChanged = 0x02;
inline constexpr uint32_t kFlagTimesChanged = 0x04;
// 0x8: data that no one has taken yet.
// On a master: written since its last diff. The close that finds it starts
// a diff build (which clears it), the shell's checks call such a file
// dirty, and a subtree size leaves it out.
// On a diff inode: its data is still to be sent; set when a build (or a
// version copy) makes it, cleared when the upload is done. A diff inode
// without it is downloaded rather than uploaded.
inline constexpr uint32_t kFlagDataToSend = 0x08;
// 0x10 and 0x20, master: a move or a rename through the drive whose command
// is still owed to the server; the close counts them on the tree node, and
// the rename handler queues the rename and clears both.
inline constexpr uint32_t kFlagMovePending = 0x10;
inline constexpr uint32_t kFlagRenamePending = 0x20;
inline constexpr uint32_t kFlagClosedAfterChange = kFlagMovePending | kFlagRenamePending;
// 0x40, master: a resize gave back some of the file's blocks.
inline constexpr uint32_t kFlagTruncatedAllocation = 0x40;

}  // namespace vesk::client

#endif  // VESK_CLIENT_COMMON_FLAG_WORD_H_
