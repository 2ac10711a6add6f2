// The diff chain of a master: its kind-1 and kind-2 diff inodes in container
// 1, oldest first. The master's version-chain word names the head; each diff
// inode names the next through its next-diff word; -1 (or 0) ends the chain.
//
// The chain keeps no tail or back links of its own: the tail is found by
// walking from the head, and the walk stops at the first link that does not
// lead to a diff inode of this master (an entry deleted by the diff queue,
// or a number reused since). So a stale link can never make the chain write
// into somebody else's inode.
#ifndef VESK_CLIENT_SYNC_DIFF_CHAIN_H_
#define VESK_CLIENT_SYNC_DIFF_CHAIN_H_

#include <cstdint>

#include "client/common/diff_kinds.h"
#include "client/common/inode_links.h"
#include "core/records.h"
#include "util/result_code.h"

namespace vesk::client {

// The received-block counter (fill_position) of a diff inode made here.
inline constexpr uint32_t kMadeHere = 0xFFFFFFFF;

// True when `diff` (container 1) belongs to `master`: its master inode number
// and its copy of the master's GUID are the master's.
bool DiffBelongsTo(const core::InodeRecord& diff, const core::InodeRecord& master);

// The last diff inode of master's chain, or kNoInode for an empty chain.
uint32_t DiffChainTail(int32_t drive, const core::InodeRecord& master);

// True when master's chain holds a diff inode of `version` that the server
// has (one it accepted from here whose blocks were all sent, or one
// received from it: either carries its server id). A version only this
// device holds, such as one whose diff is still queued or whose blocks are
// still to be sent, answers false.
bool ServerHoldsVersion(int32_t drive, const core::InodeRecord& master, uint32_t version);

// Appends `diff` at the tail of master's chain (head when the chain is
// empty); diff's next link becomes -1. A diff already in the chain stays
// where it is (a link to it is never made twice, which would close a loop).
void LinkDiffIntoChain(int32_t drive, core::InodeRecord* master, core::InodeRecord* diff);

// Takes diff inode `inode` out of master's chain: the link that leads to it
// leads to its successor instead. Nothing when it is not in the chain.
void UnlinkDiffFromChain(int32_t drive, core::InodeRecord* master, uint32_t inode);

// Empties master's chain and diff link (the inodes themselves stay).
void ResetDiffChain(int32_t drive, core::InodeRecord* master);

// After a diff of `kind` reached the master: kSyncNoDiffInode := master has
// no diff link; a delta marks a newer server version (kSyncNewerOnServer), which a
// `version` equal to the master's own clears again. With `notify` the shell
// is told that the item changed.
void SetMasterDiffState(int32_t drive, core::InodeRecord* master, uint32_t kind, uint32_t version,
                        bool notify);

// Deletes diff inode `inode` from the Diff folder and removes its tree node
// (a node still in use is only detached). kVeskError when there is no Diff
// folder; else InternalDeleteInode's answer.
[[nodiscard]] ResultCode DeleteDiffInode(int32_t drive, uint32_t inode);

// Every block of master `master` (container 0) now reads from its linked
// diff inode: each entry drops its own data block and dirty mark and gets
// the in-diff flag. Callers have made sure the master holds nothing that is
// not in a diff yet.
void HandMasterToDiff(int32_t drive, const core::InodeRecord& master);

// Gives master `master` exactly `blocks` address entries: new ones without
// data blocks, surplus ones released from the tail.
[[nodiscard]] ResultCode SetMasterBlockCount(int32_t drive, const core::InodeRecord& master,
                                             uint32_t blocks);

// Lowers the diff-pending counter of the node of master `inode`, when that
// node's file still has `guid` and the counter is above 0.
void DropDiffPending(int32_t drive, uint32_t inode, const uint8_t* guid);

// Tells the shell that the file of master inode `inode` changed (`event`).
void NotifyMasterChanged(int32_t drive, uint32_t inode, uint32_t event);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_DIFF_CHAIN_H_
