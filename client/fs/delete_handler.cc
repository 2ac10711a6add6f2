// DELETE: removes an item of the main container. Every refusal comes before
// anything changes; a file deleted by an ordinary program keeps a copy of
// its data for rename detection. Once the item's entry is gone the delete
// has happened and answers success: a later failure to free the blocks is
// logged. The inode, which no entry names, is freed by the driver's
// FREE_INODE once the system holds the item no more (or, after a crash, by
// the consistency check).
#include <cstring>
#include <mutex>
#include <string>

#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/server_flags.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/fs/delete_rules.h"
#include "client/fs/fsd_handlers.h"
#include "client/fs/kept_copy.h"
#include "client/fs/own_server_lock.h"
#include "client/fs/request_names.h"
#include "client/volume/app_rules.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_path.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/debug_log.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "fsd";

// The link count a delete leaves: a directory keeps "." (so 2 or more means
// another name), a file none. True when the delete may go on.
bool LinkCountAllowsDelete(const core::InodeRecord* r) {
  const int16_t links = r->link_count;
  if (links == 0) return true;
  return IsDirectoryRecord(r) ? links - 1 < 2 : links - 1 <= 0;
}

// Refusals that need no lock: the node's attribute-only mark, the server's
// no-delete flag, rights, and a directory that still holds items (deleting
// it would orphan them).
uint32_t Refusal(const FsdCall& call, const core::InodeRecord* r, const Mcb* node) {
  if ((node->state_flags.load() & kMcbAttributeAccessOnly) != 0) return kNtUnsuccessful;
  if ((r->server_flags & kServerSpecialFolder) != 0) return kNtCannotDelete;
  if (IsInodeWritable(call.drive, r->inode_number) == 0 &&
      !HasClientFlag(kClientFlagChangeServerReadOnly)) {
    return kNtCannotDelete;
  }
  if (IsDirectoryRecord(r) && r->entry_count > 2) return kNtCannotDelete;
  return kNtSuccess;
}

// Whether `node` still hangs in `parent`: the request names the folder the
// kernel last saw the item in, and the client may have moved it since (the
// rescue of a changed file from a folder the server deleted, a remote
// rename).
bool StillIn(int32_t drive, const Mcb* node, const Mcb* parent) {
  std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
  return !node->detached() && node->parent == parent;
}

// Steps under A's and its parent's spin locks; true once the entry is gone.
uint32_t RemoveLocked(const FsdCall& call, core::InodeRecord* a, uint32_t parent, Mcb* a_node,
                      Mcb* parent_node) {
  if (!StillIn(call.drive, a_node, parent_node)) return kNtCannotDelete;
  if (!LinkCountAllowsDelete(a)) return kNtCannotDelete;
  const int16_t links = a->link_count;
  if (links != 0) a->link_count = static_cast<int16_t>(links - 1);
  std::u16string name;
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(call.drive, kMainContainer));
    name = a_node->name;
  }
  // The entry goes first: the server hears of a delete only once the drive
  // has made it, so a failed removal leaves a file that still syncs.
  uint32_t inode = a->inode_number;
  if (veskDeleteDiretoryEntry(call.drive, kMainContainer, parent, &inode) != kVeskOk) {
    a->link_count = links;
    return kNtCannotDelete;
  }
  if ((LoadSyncFlags(a) & kSyncNeverSent) == 0) {
    if (QueueDeleteFileCmd(call.hooks, call.drive, kMainContainer, a) != kVeskOk) {
      // Not deleted after all: the item keeps its name.
      if (AddMainDirEntry(call.drive, parent, inode, IsDirectoryRecord(a), name) != kVeskOk) {
        platform::DebugOutput(kTag, "inode %u lost its entry in a failed delete", inode);
      }
      a->link_count = links;
      return kNtCannotDelete;
    }
    SetSyncFlags(a, kSyncNeverSent);
  }
  core::StoreInodeState(a, core::kInodeCreated);
  const uint32_t addresses = a->address_count;
  if (addresses != 0 && veskTruncateInode(call.drive, kMainContainer, inode,
                                          static_cast<int32_t>(addresses)) != kVeskOk) {
    platform::DebugOutput(kTag, "blocks of deleted inode %u not freed", inode);
  }
  RemoveMcb(call.drive, kMainContainer, a_node);
  return kNtSuccess;
}

}  // namespace

uint32_t DeleteRefusal(const FsdCall& call, const core::InodeRecord* r, const Mcb* node) {
  const uint32_t refusal = Refusal(call, r, node);
  if (refusal != kNtSuccess) return refusal;
  return LinkCountAllowsDelete(r) ? kNtSuccess : kNtCannotDelete;
}

[[nodiscard]] ResultCode kuDelete(FsdCall& call) {
  const uint32_t inode = call.request.Get<uint32_t>(24);
  const uint32_t parent = call.request.Get<uint32_t>(28);
  const uint32_t process = call.request.Get<uint32_t>(36);
  const FreeBlocksReply free_blocks(call, 24);
  call.status = kNtUnsuccessful;

  FsdInodeLoad a(call.drive, kMainContainer, inode);
  HeldNode a_node(call.drive, inode);
  if (!a.ok() || a_node.get() == nullptr || inode == core::kRootInode) return kVeskError;
  core::InodeRecord* r = a.record();
  const CallerProcess caller = IdentifyCaller(process);
  // The driver's access check that let this delete in counted one use of
  // this client's server lock of the file, as it does for an open (not for
  // the client's own or the GUI program's requests). A delete has no close:
  // the use is given back here, whatever the outcome. The lock of a file
  // that is gone is not released: it goes with the file on the server.
  const bool lock_use_counted = !IsClientProcess(caller) && !IsGuiProcess(caller);
  const auto give_back_lock_use = [&](bool file_stays) {
    if (lock_use_counted) ReleaseOwnServerLock(call, r, a_node.get(), file_stays);
  };
  // The folder the driver named may have left the tree meanwhile (a delete
  // from another device): refused like any other delete.
  HeldNode parent_node(call.drive, parent);
  if (parent_node.get() == nullptr) {
    give_back_lock_use(true);
    return kVeskError;
  }
  if ((LoadSyncFlags(r) & kSyncReplacing) != 0) {
    // The file is being replaced: the client's own delete is a no-op, any
    // other is refused.
    if (!IsClientProcess(caller)) {
      give_back_lock_use(true);
      call.status = kNtCannotDelete;
      return kVeskDeny;
    }
    a_node.get()->lock_owner.store(0);
    call.status = kNtSuccess;
    return kVeskOk;
  }
  {
    // Under the lock that guards the record's flag words.
    NodeSpinLock lock(a_node.get(), "kuDelete");
    call.status = DeleteRefusal(call, r, a_node.get());
  }
  if (call.status != kNtSuccess) {
    give_back_lock_use(true);
    return kVeskDeny;
  }
  // Refused before the copy below as well as at the removal: the copy takes
  // over the file's diff inode and marks the file as announced, which only
  // a delete that happens may do.
  if (!StillIn(call.drive, a_node.get(), parent_node.get())) {
    give_back_lock_use(true);
    call.status = kNtCannotDelete;
    return kVeskDeny;
  }

  // A copy of the data for rename detection: a save by rename then keeps
  // the document's identity.
  const KeptCopy kept = KeepCopyForRenameDetection(call, caller, r, a_node.get());

  a_node.get()->state_flags.fetch_or(kMcbDeleting);
  {
    OrderedNodeLocks locks({a_node.get(), parent_node.get()}, "kuDelete");
    call.status = RemoveLocked(call, r, parent, a_node.get(), parent_node.get());
  }
  if (call.status != kNtSuccess) {
    a_node.get()->state_flags.fetch_and(static_cast<uint16_t>(~kMcbDeleting));
    // The file stays: it syncs on as before, with no deletion on record.
    DropKeptCopy(call, r, a_node.get(), kept);
    give_back_lock_use(true);
    return kVeskDeny;
  }
  give_back_lock_use(false);
  const Guid guid = GuidOf(r->guid);
  LogIfFailed(PostDiffDelete(call.hooks, call.drive, guid), "posting the delete of a file's diffs");
  // The inode itself stays, unnamed, until the driver's FREE_INODE once the
  // system lets go of the item: its number is not reused under a handle or
  // a cached node of the deleted item.
  a.Release();
  return kVeskOk;
}

}  // namespace vesk::client
