// Bits of an inode record's sync-flag word (InodeRecord::sync_flags), read
// and changed through LoadSyncFlags / SetSyncFlags (sync_flag_access.h).
//
// The word is stored with the record, so a bit's value never changes. A
// master is an inode of container 0 (the drive's tree); a diff inode lives
// in container 1 (the Diff folder). Where a bit reads differently on the two,
// its comment says so.
#ifndef VESK_CLIENT_COMMON_SYNC_FLAGS_H_
#define VESK_CLIENT_COMMON_SYNC_FLAGS_H_

#include <cstdint>

namespace vesk::client {

// 0x1: the server does not know the inode (yet). Set on an item created
// here (the create handler, conflict and version copies, kind-3 base
// copies) together with kSyncCreateQueued when its create command is
// queued; cleared with it when the server accepts the create. On a master
// the tree merge never moves or deletes such an item, the access check
// gives it no limits and no server lock, and a server delete notice leaves
// it as a new file; a diff inode that has it is neither uploaded nor
// downloaded. The client's own subtree delete sets it (with
// kSyncClientDelete) so the driver's delete handler queues no server delete.
inline constexpr uint32_t kSyncNotOnServer = 0x1;
// 0x2: local only: the inode is never sent to the server ("desktop.ini",
// files of other sync tools, kind-3 base copies). Read by the close and
// delete handlers (no create or delete command) and the rename handler.
inline constexpr uint32_t kSyncLocalOnly = 0x2;
// 0x4: a create command for the inode is queued (set with kSyncNotOnServer;
// both are cleared when the server accepts the create). An item that has
// kSyncNotOnServer without it gets its create queued by its next close.
inline constexpr uint32_t kSyncCreateQueued = 0x4;
// 0x8: set with kSyncNotOnServer while the client itself deletes an item
// through the drive (a subtree delete); cleared again when that fails.
inline constexpr uint32_t kSyncClientDelete = 0x8;
// 0x10: a temporary file (the temporary-file rule matched its creator and
// name). It stays local, so it never holds a server lock; a rename onto a
// recently deleted file's path takes that file's identity.
inline constexpr uint32_t kSyncTemporary = 0x10;
// 0x20: reported by the shell extension's path query (TestPathInodeFlag);
// nothing in the client sets it.
inline constexpr uint32_t kSyncPathFlag = 0x20;
// 0x100, master: the file is being replaced (set by the apply of a server
// version around its replacement through the drive). The delete handler
// answers a delete of it with success and changes nothing, the resize
// handler puts the request off, and the access check gives it no limits and
// no server lock.
inline constexpr uint32_t kSyncReplacing = 0x100;
// 0x200 and 0x4000: the entry is left out of directory listings and name
// searches over the tree nodes. Nothing in the client sets them.
inline constexpr uint32_t kSyncHiddenA = 0x200;
// 0x800: on a received kind-1 diff inode, its data is fetched only when the
// file is read; cleared when the content is to be fetched ahead. Read on the
// master by the diff-list handler.
inline constexpr uint32_t kSyncAccessOnDemand = 0x800;
// 0x2000: a placeholder of the received-documents folder, made when the
// received item itself could not be created; the inbox merge fills it in.
inline constexpr uint32_t kSyncPlaceholder = 0x2000;
// 0x4000: hidden from listings, as kSyncHiddenA.
inline constexpr uint32_t kSyncHiddenB = 0x4000;
// 0x10000, diff inode: marked for deletion by the diff queue, or the kept
// copy of a deleted file (with kSyncNotOnServer and kSyncLocalOnly) that a
// later rename onto its path takes back; the transfers drop it. On a master
// the entry is hidden from directory listings.
inline constexpr uint32_t kSyncMarkedForDeletion = 0x10000;
// 0x40000, master: the server has a newer version of the file that is not
// applied here yet (also set on a new empty file from the server). The
// access check starts such a file read-only; the apply of the version clears
// it.
inline constexpr uint32_t kSyncNewerOnServer = 0x40000;
// 0x80000, master: the master has no diff inode (diff link -1), so its
// content is not here: set on a new non-empty file from the server, and kept
// equal to (diff link == -1) by SetMasterDiffState. The deferred-fetch test
// reads it as content still to fetch.
inline constexpr uint32_t kSyncNoDiffInode = 0x80000;
// 0x200000: local data complete. On a diff inode: every block is present
// (set when one is made here and when the last block arrives). On a master:
// its content is all here (a file created here, or one whose server version
// was applied); the overlays and the access check read it.
inline constexpr uint32_t kSyncDataComplete = 0x200000;
// 0x400000, master: a close made a version that no diff holds yet. It lives
// in the record, so a build whose work item went with the process (killed
// before the item's delay ran out) is posted again (RepostWantedDiffs). On
// the kept copy of a deleted file: the version it holds never reached the
// server, so a file that takes the identity back sends its content whole
// rather than a delta against the copy.
inline constexpr uint32_t kSyncDiffWanted = 0x400000;
// 0x800000, received diff inode: it has been applied (or an attempt was
// made), so a later apply of the chain skips it unless forced.
inline constexpr uint32_t kSyncApplied = 0x800000;
// 0x1000000, master: building its first diff inode failed.
inline constexpr uint32_t kSyncFirstBuildFailed = 0x1000000;
// 0x2000000, diff inode a build makes: set from its creation until the
// build is done with it (its create command stored, or a base copy
// complete). One still marked at the next start is what a build the process
// did not live to finish left behind (DropUnfinishedDiffs).
inline constexpr uint32_t kSyncDiffBeingBuilt = 0x2000000;

// Marks made of several bits.
// Never sent to the server. The delete paths queue no server delete when
// either bit is set; the close queues nothing when both are.
inline constexpr uint32_t kSyncNeverSent = kSyncNotOnServer | kSyncLocalOnly;
// The temporary-file rule's mark: a temporary file that stays local.
inline constexpr uint32_t kSyncTemporaryFile = kSyncTemporary | kSyncNeverSent;

}  // namespace vesk::client

#endif  // VESK_CLIENT_COMMON_SYNC_FLAGS_H_
