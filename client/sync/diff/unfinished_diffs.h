// What diff builds the process did not live to finish left in the Diff
// folder. A build marks each diff inode it makes (kSyncDiffBeingBuilt) and
// clears the mark once it is done with it, so a mark found at the next start
// names a half-made copy or delta. The master's "diff wanted" mark is only
// cleared after the diff's create is stored, so every such version is built
// again by the next rescan.
#ifndef VESK_CLIENT_SYNC_UNFINISHED_DIFFS_H_
#define VESK_CLIENT_SYNC_UNFINISHED_DIFFS_H_

#include <cstdint>

namespace vesk::client {

// Before drive `drive` serves requests: every marked diff inode that is
// unfinished (a copy or delta under way that its master does not name as its
// diff link and the server has not taken, or one whose master is gone) is
// taken out of the chain and deleted. One the master does name is complete,
// since the core links a copy only once it is whole: a base copy, or a copy
// the server has accepted, loses its mark; a full copy the server lacks
// keeps it and is sent by the master's next build. One in the chain that the
// server has accepted loses its mark too.
// Answers how many were deleted.
int DropUnfinishedDiffs(int32_t drive);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_UNFINISHED_DIFFS_H_
