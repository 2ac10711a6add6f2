#include "client/fs/identity_transfer.h"

#include <cstring>
#include <mutex>

#include "client/common/diff_kinds.h"
#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/fs/fs_hooks.h"
#include "client/fs/fsd_call.h"
#include "core/vesk_core.h"
#include "platform/debug_log.h"
#include "platform/fsd_records.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "fsd";

bool IsLiveInode(uint32_t inode) { return inode != 0 && inode != core::kNoInode; }

// The diff chain in the second container that starts at `first`: each
// inode's master becomes `master`. Bounded by the inode count, so a chain
// that loops ends.
void RepointDiffChain(int32_t drive, uint32_t first, uint32_t master, const uint8_t* guid) {
  core::SuperBlock* super = nullptr;
  if (veskLoadSuper(drive, kDiffContainer, &super) != kVeskOk || super == nullptr) return;
  const uint32_t limit = super->inode_count;
  uint32_t at = first;
  for (uint32_t step = 0; IsLiveInode(at) && step < limit; ++step) {
    core::InodeRecord* diff = nullptr;
    if (veskLoadInode(drive, kDiffContainer, at, &diff) != kVeskOk || diff == nullptr) return;
    diff->master_inode = master;
    std::memcpy(diff->master_guid, guid, sizeof diff->master_guid);
    const uint32_t next = diff->next_diff;
    LogIfFailed(veskUnloadInode(drive, kDiffContainer, at), "veskUnloadInode");
    at = next;
  }
}

void LinkDiff(int32_t drive, core::InodeRecord* a, uint32_t diff) {
  if (veskLinkInode(drive, a->inode_number, diff) != kVeskOk) {
    platform::DebugOutput(kTag, "diff inode %u not linked to inode %u", diff,
                          static_cast<uint32_t>(a->inode_number));
  }
}

// Walks the second container from `first` along the version-chain words,
// making `a` the master of each inode, and answers the first whose word
// ends the chain. Bounded by the inode count.
uint32_t LastVersion(int32_t drive, uint32_t first, const core::InodeRecord* a) {
  core::SuperBlock* super = nullptr;
  if (veskLoadSuper(drive, kDiffContainer, &super) != kVeskOk || super == nullptr) return first;
  const uint32_t limit = super->inode_count;
  uint32_t at = first;
  for (uint32_t step = 0; step < limit; ++step) {
    core::InodeRecord* version = nullptr;
    if (veskLoadInode(drive, kDiffContainer, at, &version) != kVeskOk || version == nullptr) break;
    version->master_inode = a->inode_number;
    std::memcpy(version->master_guid, a->guid, sizeof version->master_guid);
    const uint32_t next = version->version_chain;
    LogIfFailed(veskUnloadInode(drive, kDiffContainer, at), "veskUnloadInode");
    if (!IsLiveInode(next)) break;
    at = next;
  }
  return at;
}

// Whether `d` is the record of a file of the main tree (else it is a kept
// copy in the second container).
bool IsMainTreeFile(int32_t drive, const core::InodeRecord* d) {
  HeldNode node(drive, d->inode_number);
  return node.get() != nullptr && node.get()->record == d;
}

// Whether `d`, a file of the main tree, is one the driver hid because it
// was deleted while open: its last close deletes it, so it has no use for
// an identity of its own.
bool IsHiddenFile(int32_t drive, const core::InodeRecord* d) {
  HeldNode node(drive, d->inode_number);
  if (node.get() == nullptr) return false;
  std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
  return node.get()->name.starts_with(platform::kPendingDeletePrefix16);
}

// `a` lets go of what it had as a file of its own: its content comes back
// from its diff inodes (which no longer match once its GUID changes), and a
// server item its create made goes, as the path now belongs to the item
// taken over.
void LetGoOfOwnIdentity(const FsHooks& hooks, int32_t drive, core::InodeRecord* a,
                        IdentityFollowUp* follow) {
  std::memcpy(&follow->own_guid, a->guid, sizeof follow->own_guid);
  if (a->file_id != 0) {
    // Queued now, under the spin lock, so that it goes ahead of the rename
    // the caller queues for the item taken over: the server refuses that
    // rename while this item still holds the name.
    LogIfFailed(
        QueueDeleteFileByIdCmd(hooks, drive, static_cast<int64_t>(a->file_id), follow->own_guid),
        "delete of a replacing file's own server item");
  }
  if (IsLiveInode(a->diff_inode)) {
    LogIfFailed(veskMoveDiffInodeToMasterInode(static_cast<uint32_t>(drive), a->inode_number),
                "content of a replacing file back from its diff inodes");
    follow->drop_own_diffs = true;
  }
  LogIfFailed(veskSetDiffLink(static_cast<uint32_t>(drive), a, core::kNoInode),
              "unlink of a replacing file's diff inodes");
  a->version_chain = core::kNoInode;
  a->next_diff = core::kNoInode;
}

// The chain and base copy of `d`, a file of the main tree, go to `a`; `d`
// keeps its content in blocks of its own.
void TakeChainOfFile(int32_t drive, core::InodeRecord* a, core::InodeRecord* d) {
  const uint32_t d_diff = d->diff_inode;
  if (!IsLiveInode(d_diff)) return;  // its content is not here: a builds a full copy
  LogIfFailed(veskMoveDiffInodeToMasterInode(static_cast<uint32_t>(drive), d->inode_number),
              "content of a replaced file back from its diff inodes");
  const uint32_t chain = d->version_chain;
  RepointDiffChain(drive, chain, a->inode_number, a->guid);
  LinkDiff(drive, a, d_diff);
  a->version_chain = chain;
  a->next_diff = d->next_diff;
}

// The kept copy `d` becomes a's base copy, and the head of its version
// chain (a copy of kind 1) or the last of d's versions. A local base copy
// (kind 3) is never sent and is refreshed in place after each delta, which
// marks it as holding data: in the chain it would read as a version still
// to upload for as long as the file lives, and a delete from another
// device would keep the file as a new one. It stays the base only, and the
// chain starts with the next diff.
void TakeKeptCopy(int32_t drive, core::InodeRecord* a, core::InodeRecord* d) {
  const uint32_t d_number = d->inode_number;
  LinkDiff(drive, a, d_number);
  a->next_diff = d_number;
  if (d->diff_type == kDiffFull) {
    a->version_chain = d_number;
  } else if (d->diff_type == kDiffLocalBase) {
    a->version_chain = core::kNoInode;
  } else {
    a->version_chain = LastVersion(drive, d_number, a);
  }
  // A base copy now, never a deleted file's copy for the Diff folder's
  // rescan to drop.
  ClearSyncFlags(d, kSyncMarkedForDeletion);
}

// Whether the server holds the version kept copy `d` holds, so that a
// delta against it can be built everywhere. The delete marks a copy whose
// version never left this device.
bool KeptCopyIsOnServer(const core::InodeRecord* d) {
  return (LoadSyncFlags(d) & kSyncDiffWanted) == 0;
}

}  // namespace

bool CanTakeIdentity(const core::InodeRecord* file, const core::InodeRecord* gone) {
  return file != nullptr && gone != nullptr && gone != file && gone->file_id != 0 &&
         std::memcmp(gone->guid, file->guid, sizeof gone->guid) != 0;
}

IdentityFollowUp TakeIdentity(const FsHooks& hooks, int32_t drive, core::InodeRecord* a,
                              Mcb* a_node, core::InodeRecord* d, TransferAt at) {
  IdentityFollowUp follow;
  const bool main_tree = IsMainTreeFile(drive, d);
  platform::DebugTrace(kTag, "drive %d: inode %u takes file %llu of %s inode %u", drive,
                       static_cast<uint32_t>(a->inode_number),
                       static_cast<unsigned long long>(d->file_id),
                       main_tree ? "main" : "kept copy", static_cast<uint32_t>(d->inode_number));
  // The renames of the file taken over name it by its inode, which keeps
  // its identity no more: they would be dropped unsent, or, sent late,
  // carry a name it had on the way (vim's backup). The new file's rename
  // takes their place. The drop stays under the spin lock, through the
  // queue's hook: done later, it would drop the rename the caller queues
  // for the new file (under d's GUID) before it lets go, and the caller
  // needs `rename_waited` to decide whether to queue one at all.
  LogIfFailed(DropWaitingRenames(hooks, drive, GuidOf(d->guid), &follow.rename_waited),
              "drop of a replaced file's renames");
  LetGoOfOwnIdentity(hooks, drive, a, &follow);
  std::memcpy(a->guid, d->guid, sizeof a->guid);
  a->file_id = d->file_id;
  a->server_flags = d->server_flags;
  // The file's own marks describe its content; only the marks of a file the
  // server does not know go. A kept copy's marks are a diff inode's and
  // would hide a master from listings.
  ClearSyncFlags(a, kSyncNeverSent | kSyncCreateQueued | kSyncTemporary | kSyncNoDiffInode);
  if (main_tree) {
    HeldNode d_node(drive, d->inode_number);
    if (d_node.get() != nullptr && d_node.get()->record == d) {
      a_node->lock_owner.store(d_node.get()->lock_owner.load());
      a_node->lock_count.store(d_node.get()->lock_count.load());
    }
    TakeChainOfFile(drive, a, d);
  } else {
    // The delete that kept the copy took this client's server lock of the
    // item (its access check) and left it, as a deleted item's lock goes
    // with it on the server; the item lives on in `a`, so `a` holds that
    // lock, and gives it back once unused.
    const int64_t own = ThisClientId();
    if (own != 0) {
      a_node->lock_owner.store(static_cast<uint64_t>(own));
      a_node->lock_count.store(0);
      follow.release_lock_of = a->inode_number;
    }
    if (KeptCopyIsOnServer(d)) {
      TakeKeptCopy(drive, a, d);
    } else {
      platform::DebugTrace(kTag,
                           "drive %d: kept copy %u holds v%u, which the server never got; "
                           "inode %u goes whole",
                           drive, static_cast<uint32_t>(d->inode_number),
                           static_cast<uint32_t>(d->version),
                           static_cast<uint32_t>(a->inode_number));
    }
  }
  // A build pending for the old GUID finds another file and never lowers
  // the counter: the next close must be free to post one.
  a_node->diff_pending.store(0);

  // The create's close counts the version up; a rename brings its content.
  a->version = at == TransferAt::kRename ? d->version + 1 : d->version;
  // A file with no base copy sends its version whole: based on itself.
  a->base_version = IsLiveInode(a->diff_inode) ? d->version : a->version;

  // A kept copy is itself a diff inode: only a file of the main tree has a
  // diff link to cut.
  if (main_tree) {
    LogIfFailed(veskSetDiffLink(static_cast<uint32_t>(drive), d, core::kNoInode),
                "unlink of a replaced file's diff inodes");
  }
  std::memset(d->guid, 0, 4);
  d->file_id = 0;
  if (main_tree && IsHiddenFile(drive, d)) {
    d->version_chain = core::kNoInode;
    d->next_diff = core::kNoInode;
    SetSyncFlags(d, kSyncNeverSent);
  } else if (main_tree) {
    d->version_chain = core::kNoInode;
    d->next_diff = core::kNoInode;
    SetSyncFlags(d, kSyncNotOnServer);
    ClearSyncFlags(d, kSyncCreateQueued);
    follow.renewed_inode = d->inode_number;
    std::memcpy(follow.renewed_guid, d->guid, sizeof follow.renewed_guid);
  } else {
    SetSyncFlags(d, kSyncNeverSent);
  }
  return follow;
}

void FinishIdentityTransfer(const FsHooks& hooks, int32_t drive, const IdentityFollowUp& follow) {
  if (follow.drop_own_diffs)
    LogIfFailed(PostDiffDelete(hooks, drive, follow.own_guid), "diff drop");
  if (follow.renewed_inode != core::kNoInode) {
    LogIfFailed(RenewIdentity(hooks, drive, follow.renewed_inode, follow.renewed_guid),
                "new identity of a file that gave its own away");
  }
  if (follow.release_lock_of != core::kNoInode) {
    FsdInodeLoad loaded(drive, kMainContainer, follow.release_lock_of);
    if (loaded.ok() && loaded.record()->file_id != 0) {
      LogIfFailed(UnlockFileOnServer(hooks, drive, loaded.record()),
                  "release of the server lock a replaced file held");
    }
  }
}

}  // namespace vesk::client
