// Inodes and their address chains: create, load, save, delete, grow and
// shrink. Every function here runs inside the export frame (the caller holds
// the container's lock as the export requires) and checks every inode number
// against the inode table and every chain link against the address table.
// Walks along a chain are bounded by the inode's address count.
#ifndef VESK_CORE_INODE_OPS_H_
#define VESK_CORE_INODE_OPS_H_

#include <cstdint>

#include "core/container.h"
#include "util/result_code.h"

namespace vesk::core {

// The record of inode `n` when n is inside the table and not free; else
// nullptr.
InodeRecord* AllocatedInode(Container& c, uint32_t n);

// A new inode in state 1 (directories get one empty block); kNoInode when no
// inode (or, for a directory, no directory block) is free. Shared lock.
uint32_t CreateInode(Container& c, bool directory);

// Load count +1 and the record's address. kVeskError for an index outside
// the table, kVeskInodeInvalid for a free inode. Shared lock.
[[nodiscard]] ResultCode LoadInode(Container& c, uint32_t n, InodeRecord** out);
// Load count -1 (never below 0). Shared lock.
[[nodiscard]] ResultCode UnloadInode(Container& c, uint32_t n);
// Copies 214 bytes over the stored record; the stored load count is kept,
// since it counts the loads of every caller. Exclusive lock.
[[nodiscard]] ResultCode SaveInode(Container& c, uint32_t n, const InodeRecord* record);

// Frees the inode (its chain must have been released). Inodes 0 to 2 are
// never deleted. Exclusive lock.
[[nodiscard]] ResultCode DeleteInode(Container& c, uint32_t n);

// Appends `count` file blocks to a file's chain, with data blocks when
// `with_data`. All or nothing: a shortage releases what the call took and
// answers kVeskNoMoreBlocks. Exclusive lock.
[[nodiscard]] ResultCode ExpandInode(Container& c, uint32_t n, int32_t count, bool with_data);

// Releases up to `count` entries from the tail of the chain (directories:
// blocks, stopping at a block still in use unless count is the whole chain).
// Exclusive lock.
[[nodiscard]] ResultCode TruncateInode(Container& c, uint32_t n, int32_t count);
[[nodiscard]] ResultCode TruncateFileChain(Container& c, InodeRecord* r, uint32_t count);
[[nodiscard]] ResultCode TruncateDirChain(Container& c, InodeRecord* r, uint32_t count);

// The address entry of file block `block_number` of `r`: from the block
// index, else searched from the cursor (read as a hint, never written, so
// readers may search one chain together). When no entry carries the number,
// the entry where the walk stopped. 0 for an empty or damaged chain.
uint32_t FileNoToAdBlkNo(Container& c, const InodeRecord* r, uint32_t block_number);

// Zeroes directory data block `n` and starts it with one empty record that
// covers it.
void InitDirectoryBlock(Container& c, uint32_t n);

// The root directory, inode 2, with `blocks` directory blocks, "." and ".."
// naming itself. Format only.
[[nodiscard]] ResultCode MakeRootDirectory(Container& c, uint32_t blocks);

}  // namespace vesk::core

#endif  // VESK_CORE_INODE_OPS_H_
