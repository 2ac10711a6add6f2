// Master and diff inodes: a file in container 0 (the master) may keep the
// copy of its blocks the server last had in a diff inode of container 1.
// Here: linking, copying and moving inodes (also between containers),
// building and updating a diff, bringing its blocks back into the master,
// releasing a shadow copy, the comparisons and the ancestry test.
//
// Inode data is copied block by block as stored (never deciphered), so both
// sides must be keyed alike (in practice they belong to one slot).
// Operations that change blocks stop at the first failed read or write and
// answer it; the block that failed keeps its old data block.
//
// The caller (the exports) holds the locks: exclusive on every container
// that changes, shared on those only read, always container 0 first.
#ifndef VESK_CORE_DIFF_INODE_H_
#define VESK_CORE_DIFF_INODE_H_

#include <cstdint>

#include "core/container.h"
#include "util/result_code.h"

namespace vesk::core {

// master's diff inode := diff, diff's master := master, diff's master GUID
// := master's GUID.
[[nodiscard]] ResultCode LinkInodes(Container& master_c, uint32_t master, Container& diff_c,
                                    uint32_t diff);

// Gives T as many blocks as S, copies every block of S that lies within its
// size into T (marking T's blocks dirty), then T's size := S's size.
[[nodiscard]] ResultCode CopyInode(Container& sc, uint32_t s, Container& tc, uint32_t t);
// CopyInode, then on success releases S's whole chain.
[[nodiscard]] ResultCode MoveInode(Container& sc, uint32_t s, Container& tc, uint32_t t);

// Copies master M into diff D, drops all of M's data blocks and marks every
// entry of M as living in D (kAdInDiff); links them.
[[nodiscard]] ResultCode BuildDiffInode(Container& mc, uint32_t m, Container& dc, uint32_t d);
// Brings D up to M: the blocks M holds itself are copied into D, then M
// drops them and marks them as living in D.
[[nodiscard]] ResultCode UpdateDiffInode(Container& mc, uint32_t m, Container& dc, uint32_t d);
// Gives every entry of M that lives in its diff inode its own copy.
[[nodiscard]] ResultCode BringBackFromDiff(Container& mc, uint32_t m);

// Frees every data block of the inode's chain (except borrowed ones) and
// clears every entry's flags; the chain itself stays.
[[nodiscard]] ResultCode ClearShadowInode(Container& c, uint32_t n);

// 1 when equal, 0 when different or when anything cannot be read.
int CompareAdBlocks(Container& a, uint32_t entry_a, Container& b, uint32_t entry_b);
int CompareInodes(Container& a, uint32_t inode_a, Container& b, uint32_t inode_b);
int CompareFileBlock(Container& a, uint32_t inode_a, Container& b, uint32_t inode_b,
                     uint32_t block_number);

// 1 when `ancestor` is `n` or one of its parents below the root, else 0.
// The walk takes at most one step per inode of the table.
int IsInodeUnder(Container& c, uint32_t ancestor, uint32_t n);

}  // namespace vesk::core

#endif  // VESK_CORE_DIFF_INODE_H_
