// Identity transfer: a file that takes the place of a file that has just
// left the same path (deleted, or renamed away) takes over that file's
// server identity and history. Programs save by replacing: a temporary file
// renamed over the document, the document renamed to a backup and a new file
// written under its name, or the document deleted and made again. The server
// must see a new version of the same item, never a delete and a create,
// which it would refuse while the old item holds the name.
//
// Runs on driver-request threads with the new file's node spin lock held
// (and its folder's); the follow-up work blocks and is done once every spin
// lock is released.
#ifndef VESK_CLIENT_FS_IDENTITY_TRANSFER_H_
#define VESK_CLIENT_FS_IDENTITY_TRANSFER_H_

#include <cstdint>

#include "client/volume/mcb.h"
#include "core/records.h"
#include "util/vesk_util.h"

namespace vesk::client {

struct FsHooks;

// What is left to do once the spin locks are released.
struct IdentityFollowUp {
  // The new file's own diff inodes no longer match its GUID: they go.
  bool drop_own_diffs = false;
  Guid own_guid{};
  // A file still on the drive gave its identity away (the backup of a save
  // that renamed the document away): it goes to the server as a new file.
  uint32_t renewed_inode = core::kNoInode;
  uint8_t renewed_guid[16] = {};
  // The file taken over had a rename or move still waiting to leave the
  // drive (dropped now): the server holds the item under an older name or
  // place, so the new file's own name and place must follow.
  bool rename_waited = false;
  // The file took over the identity a delete kept, with the server lock
  // that delete left in place: it is given back once unused.
  uint32_t release_lock_of = core::kNoInode;
};

// Which step the new file is at: a rename has its content, a create has
// none yet, and its close counts its version up.
enum class TransferAt { kRename, kCreate };

// Whether `gone` (found by rename detection for the path of `file`) may give
// its identity to `file`: another file, known to the server.
bool CanTakeIdentity(const core::InodeRecord* file, const core::InodeRecord* gone);

// `a` (main container, node `a_node`, whose spin lock the caller holds)
// takes the identity of `d`: a file of the main tree beside it, or the copy
// a delete kept of its file in the second container. `d` is retired: a kept
// copy becomes a's base copy; a file of the main tree keeps its content and
// is to go to the server as a new file (see the follow-up).
IdentityFollowUp TakeIdentity(const FsHooks& hooks, int32_t drive, core::InodeRecord* a,
                              Mcb* a_node, core::InodeRecord* d, TransferAt at);

// The follow-up work of a transfer; no spin lock held.
void FinishIdentityTransfer(const FsHooks& hooks, int32_t drive, const IdentityFollowUp& follow);

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_IDENTITY_TRANSFER_H_
