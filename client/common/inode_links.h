// The links between inode records (a master's diff link and chain head, a
// diff inode's next link): an inode number, or one of the two values that
// mean "none". Shared by the command queue, which walks a master's chain to
// find what a lost create left, and the diffs, which keep the chains.
#ifndef VESK_CLIENT_COMMON_INODE_LINKS_H_
#define VESK_CLIENT_COMMON_INODE_LINKS_H_

#include <cstdint>

#include "core/records.h"

namespace vesk::client {

// Most entries a chain walk follows, so that a loop of stale links ends.
inline constexpr int kMaxChainLength = 1 << 16;

// True for the two values that end a link: -1 and 0.
inline bool IsEndOfChain(uint32_t link) { return link == core::kNoInode || link == 0; }

}  // namespace vesk::client

#endif  // VESK_CLIENT_COMMON_INODE_LINKS_H_
