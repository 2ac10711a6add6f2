// RENAME: renames and moves an item of the main container and decides what
// the server hears (a rename or move, a create for a temporary file that
// becomes an ordinary one, a delete for an item moved into another sync
// tool's cache folder, or nothing). A file renamed onto the path of a file
// that has just left it takes that file's identity and history.
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/common/flag_word.h"
#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/server_flags.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/fs/delete_rules.h"
#include "client/fs/fsd_handlers.h"
#include "client/fs/identity_transfer.h"
#include "client/fs/kept_copy.h"
#include "client/fs/own_server_lock.h"
#include "client/fs/request_names.h"
#include "client/volume/app_rules.h"
#include "client/volume/drive_index.h"
#include "client/volume/entry_name.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_path.h"
#include "core/vesk_core.h"
#include "platform/debug_log.h"
#include "platform/fsd_records.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "fsd";

// The request's fields.
struct RenameRequest {
  uint32_t process;
  uint32_t inode;
  uint32_t source;
  uint32_t destination;
  bool replace;
  // The replaced file is still open: it moves to its hidden name, as its
  // unlink would move it, and is deleted at its last close.
  bool hide_replaced = false;
  std::u16string name;
  // The driver hides a file deleted while still open under a name of its
  // own, in the same folder, until the last close.
  bool hides = false;
};

// Work that may block (the diff build, the rename record), done once every
// spin lock is released.
struct AfterRename {
  bool build_diff = false;
  bool record_rename = false;
  bool delete_on_server = false;
  // The file took the identity of the file it replaces.
  bool took_identity = false;
  // The replaced file, hidden while open, is on record as deleted at its
  // path (before the new name looks for an identity to take).
  bool replaced_recorded = false;
  IdentityFollowUp follow;
  std::u16string old_path;
};

// The item a rename with replace-if-exists takes the place of. Nothing of
// it but its entry changes before the rename's own entry is in place, and
// that entry comes back when a later step fails; the copy its delete keeps
// for rename detection is made after that, and dropped again when its
// server delete cannot be queued. A failed rename leaves the item as it
// was, under its own name.
struct Replaced {
  core::InodeRecord* record = nullptr;  // none: nothing is replaced
  Mcb* node = nullptr;
  uint32_t inode = core::kNoInode;
  std::u16string name;
  // Where a replaced file still open goes; empty: the item is deleted.
  std::u16string hidden_name;
  // Its path before the rename: a hidden file is recorded as deleted there.
  std::u16string old_path;
  int16_t links = 0;
  KeptCopy kept;
  CallerProcess caller;
  // The driver's access check counted a use of this client's server lock
  // of the item, as for a delete (not for the client's own requests).
  bool lock_use_counted = false;
};

// True when `dir` is `item` or lies below it.
bool IsSelfOrBelow(int32_t drive, const Mcb* dir, const Mcb* item) {
  std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
  int steps = 0;
  for (const Mcb* n = dir; n != nullptr && steps <= kMaxPathDepth + 1; n = n->parent, ++steps) {
    if (n == item) return true;
    if (n->parent == n) break;
  }
  return false;
}

std::u16string PathOf(int32_t drive, Mcb* node) {
  std::u16string path;
  if (GetMcbPath(drive, kMainContainer, core::kRootInode, node, &path) != kVeskOk) path.clear();
  return path;
}

// Step 13: a file renamed by a program under its temporary-file rule stays
// local. Any other file that takes the place of a file that has just left
// the new path (deleted, or renamed away) takes that file's identity and
// history, whatever its name and whichever program renames it: that is how
// programs save. A temporary file with no such file becomes an ordinary new
// file; a rename of any other file the server knows is recorded, as the
// file may be coming back under its old name in a new version.
void HandleLocalOnly(const FsdCall& call, const RenameRequest& req, core::InodeRecord* a,
                     Mcb* a_node, Mcb* b_node, bool* local_only, AfterRename* after) {
  if (IsTempFileOfProgram(IdentifyCaller(req.process), req.name)) {
    *local_only = true;
    after->record_rename = true;
    SetSyncFlags(a, kSyncTemporaryFile);
    return;
  }
  const bool temporary = (LoadSyncFlags(a) & kSyncTemporary) != 0;
  if (!temporary && (LoadSyncFlags(a) & kSyncLocalOnly) != 0) return;
  std::u16string new_path = PathOf(call.drive, b_node);
  if (!new_path.empty()) new_path.append(u"\\").append(req.name);
  core::InodeRecord* d =
      new_path.empty() ? nullptr : DiffSetFindDeleted(call.hooks, call.drive, a, new_path);
  if (temporary ? d != nullptr && d != a : CanTakeIdentity(a, d)) {
    after->follow = TakeIdentity(call.hooks, call.drive, a, a_node, d, TransferAt::kRename);
    after->took_identity = true;
    after->build_diff = true;
    // A file of the drive that gave its identity away may stand on the
    // server under its own name, and one whose rename was still waiting
    // under its old one: the item goes to this name.
    *local_only = after->follow.renewed_inode == core::kNoInode && !after->follow.rename_waited;
    return;
  }
  if (!temporary) {
    after->record_rename = a->file_id != 0;
    return;
  }
  *local_only = true;
  ClearSyncFlags(a, kSyncLocalOnly | kSyncTemporary);
  SetSyncFlags(a, kSyncNotOnServer | kSyncCreateQueued);
  if (QueueCreateFileCmd(call.hooks, call.drive, a, req.name.data(),
                         static_cast<uint32_t>(req.name.size())) != kVeskOk) {
    ClearSyncFlags(a, kSyncCreateQueued);  // the close queues it
  }
  after->build_diff = true;
}

// Step 17 for a move: out of or into another sync tool's cache folder, or
// an ordinary move.
void HandleMove(const FsdCall& call, const RenameRequest& req, core::InodeRecord* a, Mcb* a_node,
                AfterRename* after) {
  if (IsMoveOutOfCacheFolder(call.drive, req.source, req.destination)) {
    ClearSyncFlags(a, kSyncLocalOnly);
    SetSyncFlags(a, kSyncNotOnServer | kSyncCreateQueued);
    LogIfFailed(QueueCreateFileCmd(call.hooks, call.drive, a, req.name.data(),
                                   static_cast<uint32_t>(req.name.size())),
                "QueueCreateFileCmd");
    a->version += 1;
    a->base_version = a->version;
    after->build_diff = true;
    ClearFlagWordBits(a, kFlagDataToSend);
  } else if (IsMoveIntoCacheFolder(call.drive, req.source, req.destination)) {
    LogIfFailed(QueueDeleteFileCmd(call.hooks, call.drive, kMainContainer, a),
                "QueueDeleteFileCmd");
    SetSyncFlags(a, kSyncNeverSent);
    ClearFlagWordBits(a, kFlagRenamePending);
    a->file_id = 0;
  } else {
    a_node->rename_counter.fetch_add(1);
    MarkInodeChanged(call.drive, a, kFlagMovePending);
  }
}

// The tree follows the container: the same node takes the new name and, on
// a move, is relinked under the destination with its subtree, so its spin
// lock, lock owner and counters stay.
void RelinkNode(int32_t drive, Mcb* a_node, Mcb* b_node, bool moved, std::u16string_view name) {
  std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
  if (a_node->detached()) return;
  if (moved) {
    UnlinkMcb(drive, kMainContainer, a_node, false);
    a_node->name.assign(name);
    AppendChildMcb(drive, kMainContainer, b_node, a_node, false);
  } else {
    RenameMcb(drive, kMainContainer, a_node->record, name);
  }
}

// The replaced item's entry leaves the destination; its link count goes
// down as a delete's does.
bool RemoveReplacedEntry(int32_t drive, uint32_t directory, Replaced* t) {
  t->links = t->record->link_count;
  const bool hiding = !t->hidden_name.empty();
  if (t->links != 0 && !hiding) t->record->link_count = static_cast<int16_t>(t->links - 1);
  uint32_t inode = t->inode;
  if (veskDeleteDiretoryEntry(drive, kMainContainer, directory, &inode) == kVeskOk) {
    if (!hiding || AddMainDirEntry(drive, directory, t->inode, false, t->hidden_name) == kVeskOk) {
      return true;
    }
    if (AddMainDirEntry(drive, directory, t->inode, false, t->name) != kVeskOk) {
      platform::DebugOutput(kTag, "inode %u lost its entry in a failed rename", t->inode);
    }
  }
  t->record->link_count = t->links;
  return false;
}

void PutBackReplacedEntry(int32_t drive, uint32_t directory, const Replaced& t) {
  if (t.record == nullptr) return;
  uint32_t hidden = t.inode;
  if (!t.hidden_name.empty() &&
      veskDeleteDiretoryEntry(drive, kMainContainer, directory, &hidden) != kVeskOk) {
    platform::DebugOutput(kTag, "inode %u keeps its hidden entry in a failed rename", t.inode);
  }
  if (AddMainDirEntry(drive, directory, t.inode, IsDirectoryRecord(t.record), t.name) != kVeskOk) {
    platform::DebugOutput(kTag, "inode %u lost its entry in a failed rename", t.inode);
  }
  t.record->link_count = t.links;
}

// The replaced item is deleted for the server too (unless the server never
// had it or a deletion record decides that); false when the delete cannot
// be queued.
bool DeleteReplacedOnServer(const FsdCall& call, const Replaced& t) {
  if ((LoadSyncFlags(t.record) & kSyncNeverSent) != 0) return true;
  if (QueueDeleteFileCmd(call.hooks, call.drive, kMainContainer, t.record) != kVeskOk) return false;
  SetSyncFlags(t.record, kSyncNeverSent);
  return true;
}

// The replaced item, its entry gone for good, frees its blocks and leaves
// the tree; its inode waits, unnamed, for the driver's FREE_INODE.
void RetireReplaced(int32_t drive, const Replaced& t) {
  core::StoreInodeState(t.record, core::kInodeCreated);
  const uint32_t addresses = t.record->address_count;
  if (addresses != 0 && veskTruncateInode(drive, kMainContainer, t.inode,
                                          static_cast<int32_t>(addresses)) != kVeskOk) {
    platform::DebugOutput(kTag, "blocks of replaced inode %u not freed", t.inode);
  }
  RemoveMcb(drive, kMainContainer, t.node);
}

// Whether A still hangs in C and the replaced item in B: the request names
// the folders the driver last saw.
bool StillWhereNamed(int32_t drive, Mcb* a_node, Mcb* b_node, Mcb* c_node, const Replaced& t) {
  std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
  if (a_node->detached() || a_node->parent != c_node) return false;
  return t.record == nullptr || (!t.node->detached() && t.node->parent == b_node);
}

// The entries as they were before MoveEntriesLocked: A's new one goes (when
// `placed`), its old one and the replaced item's come back.
void PutBackEntries(int32_t drive, const RenameRequest& req, core::InodeRecord* a, bool placed,
                    std::u16string_view old_name, const Replaced& t) {
  const uint32_t inode = req.inode;
  const bool directory = IsDirectoryRecord(a);
  uint32_t moved_entry = inode;
  if (placed &&
      veskDeleteDiretoryEntry(drive, kMainContainer, req.destination, &moved_entry) != kVeskOk) {
    platform::DebugOutput(kTag, "inode %u keeps its new entry in a failed rename", inode);
  }
  if (directory) veskSetParentDir(drive, kMainContainer, inode, req.source);
  if (AddMainDirEntry(drive, req.source, inode, directory, old_name) == kVeskOk) {
    core::StoreInodeState(a, core::kInodeInUse);
  } else {
    platform::DebugOutput(kTag, "inode %u lost its entry in a failed rename", inode);
  }
  PutBackReplacedEntry(drive, req.destination, t);
}

// Steps 6 to 11, under the spin locks of A, B and C (and of the replaced
// item): the checks, and the container's entries. The replaced item's entry
// leaves B before A's is added there. A failure puts back what was done.
uint32_t MoveEntriesLocked(const FsdCall& call, const RenameRequest& req, core::InodeRecord* a,
                           Mcb* a_node, Mcb* b_node, Mcb* c_node, Replaced* t,
                           std::u16string* old_name) {
  const bool directory = IsDirectoryRecord(a);
  if (!StillWhereNamed(call.drive, a_node, b_node, c_node, *t)) return kNtUnsuccessful;
  // The item's own entry is no collision: a rename that changes only the
  // letter case.
  Mcb* existing = FindChildMcbByName(call.drive, kMainContainer, b_node, req.name);
  if (existing != nullptr && existing != a_node && existing != t->node) {
    const bool refuse = !req.replace || directory || (a->attributes & core::kAttributeReadOnly);
    return refuse ? kNtNameCollision : kNtNotSupported;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(call.drive, kMainContainer));
    *old_name = a_node->name;
  }
  if (t->record != nullptr && !RemoveReplacedEntry(call.drive, req.destination, t)) {
    return kNtCannotDelete;
  }
  uint32_t inode = req.inode;
  if (veskDeleteDiretoryEntry(call.drive, kMainContainer, req.source, &inode) != kVeskOk) {
    PutBackReplacedEntry(call.drive, req.destination, *t);
    return kNtUnsuccessful;
  }
  core::StoreInodeState(a, core::kInodeCreated);
  if (directory) veskSetParentDir(call.drive, kMainContainer, inode, req.destination);
  if (AddMainDirEntry(call.drive, req.destination, inode, directory, req.name) != kVeskOk) {
    PutBackEntries(call.drive, req, a, false, *old_name, *t);
    return kNtUnsuccessful;
  }
  return kNtSuccess;
}

// A file the server knows, hidden because it is still open, goes on record
// as deleted at `old_path` (its path before it was hidden), keeping its
// server id, so that a file renamed onto that path takes its identity; the
// server's delete is decided once the window is over. The caller holds the
// file's node lock. True when the file is now on record (and never-sent).
bool RecordHiddenAsDeleted(const FsdCall& call, core::InodeRecord* a,
                           const std::u16string& old_path) {
  if ((LoadSyncFlags(a) & kSyncNeverSent) != 0 || a->file_id == 0 || old_path.empty() ||
      DiffSetAddDelete(call.hooks, call.drive, a, old_path) != kVeskOk) {
    return false;
  }
  SetSyncFlags(a, kSyncNeverSent);
  ClearFlagWordBits(a, kFlagMovePending | kFlagRenamePending);
  return true;
}

// Steps 12 to 19, under the same spin locks, once the entries are in place.
// A replaced item first goes for the server too; when its delete cannot be
// queued the server would keep it under the name, and the rename is undone.
uint32_t FinishRenameLocked(FsdCall& call, const RenameRequest& req, core::InodeRecord* a,
                            core::InodeRecord* b, Mcb* a_node, Mcb* b_node, Mcb* c_node,
                            const Replaced& t, std::u16string_view old_name, AfterRename* after) {
  if (t.record != nullptr) {
    // The spin locks were let go for the replaced file's kept copy.
    const bool still = StillWhereNamed(call.drive, a_node, b_node, c_node, t);
    const bool hiding = !t.hidden_name.empty();
    if (!still || (!hiding && !DeleteReplacedOnServer(call, t))) {
      PutBackEntries(call.drive, req, a, true, old_name, t);
      return still ? kNtCannotDelete : kNtUnsuccessful;
    }
    // Out of the name before the new name is looked up or linked there.
    if (hiding) {
      RelinkNode(call.drive, t.node, b_node, false, t.hidden_name);
      after->replaced_recorded = RecordHiddenAsDeleted(call, t.record, t.old_path);
    } else {
      RetireReplaced(call.drive, t);
    }
  }
  const bool directory = IsDirectoryRecord(a);
  const bool moved = req.source != req.destination;
  a->parent_file_id = b->file_id;
  a->parent_inode = req.destination;

  bool local_only = (LoadSyncFlags(a) & kSyncLocalOnly) != 0;
  if (req.hides) {
    // Not a name for the server: there the file is deleted now.
    local_only = true;
    after->delete_on_server = true;
  } else if (!directory) {
    HandleLocalOnly(call, req, a, a_node, b_node, &local_only, after);
  }
  RelinkNode(call.drive, a_node, b_node, moved, req.name);
  if (!local_only) {
    a_node->rename_counter.fetch_add(1);
    MarkInodeChanged(call.drive, a, kFlagRenamePending);
  }
  if (!req.hides && (b->server_flags & kServerHoldingFolder) == 0) {
    // A file that took an identity stands where the item taken over stands,
    // or goes there with the rename below.
    if (moved && !after->took_identity) HandleMove(call, req, a, a_node, after);
    if ((LoadFlagWord(a) & (kFlagMovePending | kFlagRenamePending)) != 0) {
      LogIfFailed(QueueRenameFileCmd(call.hooks, call.drive, kMainContainer, a, req.name.data(),
                                     static_cast<uint32_t>(req.name.size())),
                  "QueueRenameFileCmd");
      ClearFlagWordBits(a, kFlagMovePending | kFlagRenamePending);
    }
  }
  core::StoreInodeState(a, core::kInodeInUse);
  return kNtSuccess;
}

// The checks of a delete, for the item the new name names when the request
// asks to replace it. Nothing to replace when the name is free or the
// item's own (a change of letter case).
uint32_t PrepareReplaced(const FsdCall& call, const RenameRequest& req, const core::InodeRecord* a,
                         Mcb* a_node, Mcb* b_node, std::optional<HeldNode>* held,
                         std::optional<FsdInodeLoad>* load, Replaced* t) {
  uint32_t inode = core::kNoInode;
  std::u16string name;
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(call.drive, kMainContainer));
    Mcb* existing = FindChildMcbByName(call.drive, kMainContainer, b_node, req.name);
    if (existing == nullptr || existing == a_node) return kNtSuccess;
    inode = existing->inode_number;
    name = existing->name;
  }
  // Another item whose name differs only in case is a collision.
  if (name != req.name) return kNtNameCollision;
  held->emplace(call.drive, inode);
  load->emplace(call.drive, kMainContainer, inode);
  Mcb* node = (*held)->get();
  if (node == nullptr || !(*load)->ok() || inode == core::kRootInode) return kNtUnsuccessful;
  core::InodeRecord* r = (*load)->record();
  // A file never replaces a directory, nor a directory a file.
  if (IsDirectoryRecord(r) != IsDirectoryRecord(a)) return kNtNameCollision;
  if (req.hide_replaced) {
    if (IsDirectoryRecord(r)) return kNtUnsuccessful;
    t->hidden_name = platform::kPendingDeletePrefix16;
    for (char digit : std::to_string(inode)) t->hidden_name.push_back(char16_t(digit));
  }
  // The client is replacing the item itself.
  if ((LoadSyncFlags(r) & kSyncReplacing) != 0) return kNtCannotDelete;
  {
    NodeSpinLock lock(node, "kuRename");
    if (const uint32_t refusal = DeleteRefusal(call, r, node); refusal != kNtSuccess) {
      return refusal;
    }
  }
  const CallerProcess caller = IdentifyCaller(req.process);
  t->record = r;
  t->node = node;
  t->inode = inode;
  t->name = std::move(name);
  t->caller = caller;
  t->lock_use_counted = !IsClientProcess(caller) && !IsGuiProcess(caller);
  return kNtSuccess;
}

// The server's side of the delete of a file the driver hid (the local
// delete follows at its last close). A program that saves by renaming a
// new file over the document while another program reads it makes the
// document such a file: like any deleted file it is recorded for rename
// detection, and keeps its server id, so that the file renamed onto its
// path takes its identity; the server's delete is decided once the window
// is over (the hidden file counts as gone then). No copy is kept, as
// DELETE keeps one for some programs: building it would take the data the
// open handles still read. Either way the file is then never-sent, so its
// close and its final delete send nothing. When neither the record nor the
// delete can be made the mark is not set, and the final delete queues it.
void DeleteHiddenOnServer(const FsdCall& call, core::InodeRecord* a, Mcb* a_node,
                          const std::u16string& old_path) {
  if ((LoadSyncFlags(a) & kSyncNeverSent) == 0 && a->file_id != 0 && !old_path.empty() &&
      DiffSetAddDelete(call.hooks, call.drive, a, old_path) == kVeskOk) {
    NodeSpinLock lock(a_node, "kuRename");
    SetSyncFlags(a, kSyncNeverSent);
    ClearFlagWordBits(a, kFlagMovePending | kFlagRenamePending);
    return;
  }
  NodeSpinLock lock(a_node, "kuRename");
  if ((LoadSyncFlags(a) & kSyncNeverSent) == 0 &&
      QueueDeleteFileCmd(call.hooks, call.drive, kMainContainer, a) != kVeskOk) {
    platform::DebugOutput(kTag, "delete of hidden inode %u waits for its last close",
                          static_cast<uint32_t>(a->inode_number));
    return;
  }
  SetSyncFlags(a, kSyncNeverSent);
  ClearFlagWordBits(a, kFlagMovePending | kFlagRenamePending);
  a->file_id = 0;
}

}  // namespace

[[nodiscard]] ResultCode kuRename(FsdCall& call) {
  RenameRequest req;
  req.process = call.request.Get<uint32_t>(24);
  req.inode = call.request.Get<uint32_t>(28);
  req.source = call.request.Get<uint32_t>(32);
  req.destination = call.request.Get<uint32_t>(36);
  const uint8_t replace = call.request.Get<uint8_t>(40);
  req.replace = replace != 0;
  req.hide_replaced = replace == platform::kRenameReplaceHidingOpenFile;
  const uint32_t name_bytes = call.request.Get<uint32_t>(44);
  call.status = kNtUnsuccessful;
  // The length is checked before anything is copied.
  if (name_bytes > kMaxRequestNameBytes ||
      !ReadRequestName(call.request, 48, name_bytes, &req.name) || !IsValidEntryName(req.name)) {
    call.status = kNtAccessDenied;
    return kVeskDeny;
  }
  if (IsInodeWritable(call.drive, req.inode) == 0) return kVeskDeny;

  FsdInodeLoad a(call.drive, kMainContainer, req.inode);
  FsdInodeLoad b(call.drive, kMainContainer, req.destination);
  FsdInodeLoad c(call.drive, kMainContainer, req.source);
  if (!a.ok() || !b.ok() || !c.ok() || !IsDirectoryRecord(b.record()) ||
      !IsDirectoryRecord(c.record())) {
    return kVeskError;
  }
  HeldNode a_node(call.drive, req.inode);
  HeldNode b_node(call.drive, req.destination);
  HeldNode c_node(call.drive, req.source);
  if (a_node.get() == nullptr || b_node.get() == nullptr || c_node.get() == nullptr) {
    return kVeskError;
  }
  // A directory never goes into itself or below itself.
  if (IsSelfOrBelow(call.drive, b_node.get(), a_node.get())) return kVeskError;
  req.hides = req.name.starts_with(platform::kPendingDeletePrefix16) &&
              req.source == req.destination && !IsDirectoryRecord(a.record());

  AfterRename after;
  after.old_path = PathOf(call.drive, a_node.get());
  // The replaced item's node and load last until its retirement is done.
  std::optional<HeldNode> t_node;
  std::optional<FsdInodeLoad> t_load;
  Replaced t;
  if (req.replace && !req.hides) {
    call.status =
        PrepareReplaced(call, req, a.record(), a_node.get(), b_node.get(), &t_node, &t_load, &t);
    if (call.status != kNtSuccess) return kVeskDeny;
    if (t.node != nullptr) t.old_path = PathOf(call.drive, t.node);
  }
  a_node.get()->state_flags.fetch_or(kMcbRenaming);
  const bool hiding = !t.hidden_name.empty();
  if (t.node != nullptr && !hiding) t.node->state_flags.fetch_or(kMcbDeleting);
  std::u16string old_name;
  {
    OrderedNodeLocks locks({a_node.get(), t.node, b_node.get(), c_node.get()}, "kuRename");
    call.status = MoveEntriesLocked(call, req, a.record(), a_node.get(), b_node.get(), c_node.get(),
                                    &t, &old_name);
    if (call.status == kNtSuccess && t.record == nullptr) {
      call.status = FinishRenameLocked(call, req, a.record(), b.record(), a_node.get(),
                                       b_node.get(), c_node.get(), t, old_name, &after);
    }
  }
  if (call.status == kNtSuccess && t.record != nullptr) {
    // Only now, with A's entry in place, is the replaced file's copy kept
    // for rename detection: the build blocks, and a rename refused before
    // this point has changed nothing of the file.
    // A file still open keeps no copy: building it would take the data its
    // handles still read.
    if (!hiding) t.kept = KeepCopyForRenameDetection(call, t.caller, t.record, t.node);
    OrderedNodeLocks locks({a_node.get(), t.node, b_node.get(), c_node.get()}, "kuRename");
    call.status = FinishRenameLocked(call, req, a.record(), b.record(), a_node.get(), b_node.get(),
                                     c_node.get(), t, old_name, &after);
  }
  a_node.get()->state_flags.fetch_and(static_cast<uint16_t>(~kMcbRenaming));
  if (call.status != kNtSuccess) {
    if (t.record != nullptr) {
      t.node->state_flags.fetch_and(static_cast<uint16_t>(~kMcbDeleting));
      DropKeptCopy(call, t.record, t.node, t.kept);
    }
    return kVeskError;
  }
  if (hiding) {
    // Hidden, the file keeps the use of the server lock its check counted
    // until its delete at the last close, which also drops its diff copies.
    if (!after.replaced_recorded) DeleteHiddenOnServer(call, t.record, t.node, t.old_path);
  } else if (t.record != nullptr) {
    // The replaced item is gone: the use of the server lock its access
    // check counted goes with it, and so do its diff copies.
    if (t.lock_use_counted) ReleaseOwnServerLock(call, t.record, t.node, false);
    LogIfFailed(PostDiffDelete(call.hooks, call.drive, GuidOf(t.record->guid)),
                "posting the delete of a replaced file's diffs");
  }
  if (after.delete_on_server) {
    DeleteHiddenOnServer(call, a.record(), a_node.get(), after.old_path);
    return kVeskOk;
  }
  if (after.record_rename && !after.old_path.empty()) {
    LogIfFailed(DiffSetAddRename(call.hooks, call.drive, a.record(), after.old_path, req.name),
                "recording a rename for rename detection");
  }
  if (after.build_diff)
    LogIfFailed(BuildFileDiff(call.hooks, call.drive, a.record(), a.record()->size),
                "BuildFileDiff");
  if (after.took_identity) FinishIdentityTransfer(call.hooks, call.drive, after.follow);
  return kVeskOk;
}

}  // namespace vesk::client
