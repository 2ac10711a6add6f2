// The server's answers to the client's tree requests: create, delete, rename,
// size, flags, tree, locks and access lists, and the unmount notice.
#include <optional>
#include <string>

#include "proto/VeskCmd.pb.h"
#include "sim/server/length_lies.h"
#include "sim/server/names.h"
#include "sim/server/replies.h"
#include "sim/server/request_scope.h"
#include "sim/server/sim_server.h"

namespace vesk::sim {
namespace {

// Notices name the acting client by both its uuid and its numeric id, taken from the session's
// client row.
Sender SenderOf(const ClientRow& client) { return Sender{client.uuid, client.id}; }

// Copies every stored column of an item into a wire record; the tree answer and the pushed tree
// both use it, so the two always carry the same fields.
void FillFileRecord(const ItemRow& item, VeskFile* f) {
  f->set_uuid(item.uuid);
  f->set_name(item.name);
  f->set_size(item.size);
  f->set_fsflags(item.fs_flags);
  f->set_veskflags(item.vesk_flags);
  f->set_ctime(item.ctime);
  f->set_version(item.version);
  f->set_key(item.key);
  f->set_id(item.id);
  f->set_parentid(item.parent_id);
}

}  // namespace

// Checks run in a fixed order: group access, then the uuid, name and size, then the resend lookup,
// and only then the parent. A resent create therefore succeeds even if its parent has since gone
// or its name is now taken. The reply echoes the inode numbers the client sent, so it can match
// the answer to its own request.
std::string SimServer::CreateFile(Session& s, const std::string& message) {
  VeskCmdCreateFile cmd;
  GroupRow group;
  if (auto refused = OpenRequest(store_, s.user.id, message, Access::kWrite, &cmd, &group)) {
    return *refused;
  }
  // A uuid that NormalizeUuid refuses, a name that IsAcceptableName refuses, or a negative size
  // all give the same plain VESK2_ERROR.
  const std::optional<std::string> uuid = NormalizeUuid(cmd.cmdhead().fileuuid());
  if (!uuid || !IsAcceptableName(cmd.filename()) || cmd.filesize() < 0) {
    return StatusReply(VESK2_ERROR);
  }
  VeskRetCreateFile reply;
  reply.set_inodeno(cmd.inodeno());
  reply.set_parentinodeno(cmd.parentinodeno());
  reply.set_dataserviceid(1);
  // A create the client sends again (its answer was lost) gets the same id.
  if (const std::optional<ItemRow> known = store_.ItemByUuid(group.id, *uuid)) {
    // No notice goes out on this path, so other clients are not told a second time about the item
    // the first create already announced.
    MarkReply(&reply, CMD_CreateFile, VESK2_SUCCESS);
    reply.mutable_cmdhead()->set_fileid(known->id);
    reply.mutable_cmdhead()->set_fileuuid(known->uuid);
    return reply.SerializeAsString();
  }
  // The parent is found by id within the group. The uuid fallback is tried only when the id is 0;
  // a nonzero id that matches nothing is not retried by uuid.
  std::optional<ItemRow> parent = ItemInGroup(store_, group, cmd.parentid());
  if (!parent && cmd.parentid() == 0) {
    if (const std::optional<std::string> p = NormalizeUuid(cmd.parentuuid())) {
      parent = store_.ItemByUuid(group.id, *p);
    }
  }
  // The parent must exist and be a folder, and the name must be free under it. Both are checked
  // before anything is written, so a refused create leaves the store untouched.
  if (!parent || !parent->is_dir()) return StatusReply(VESK2_ITEM_NOT_EXISTS);
  if (store_.Child(parent->id, cmd.filename())) return StatusReply(VESK2_ITEM_EXISTS);
  ItemRow item;
  item.group_id = group.id;
  item.uuid = *uuid;
  item.parent_id = parent->id;
  item.name = cmd.filename();
  item.size = cmd.filesize();
  item.ctime = cmd.ctime();
  item.fs_flags = cmd.fsflags();
  item.vesk_flags = cmd.veskflags();
  item.key = cmd.key();
  item.version = cmd.version();
  // InsertItem hands back the new id. The transaction commits before the notice is sent, so the
  // notice always describes a stored row.
  auto t = store_.Begin();
  item.id = store_.InsertItem(item);
  t->commit();
  Notify(group.id, s.id, MSG_CreateFile, CreateNotice(group, item, *parent, SenderOf(s.client)));
  MarkReply(&reply, CMD_CreateFile, VESK2_SUCCESS);
  reply.mutable_cmdhead()->set_fileid(item.id);
  reply.mutable_cmdhead()->set_fileuuid(item.uuid);
  // Group ids are narrowed to int32 on the wire here and in the other answers of this file.
  reply.mutable_cmdhead()->set_groupid(static_cast<int32_t>(group.id));
  return reply.SerializeAsString();
}

// Needs write access. The group's root can never be deleted (VESK2_DENY); any other item goes
// together with everything below it.
std::string SimServer::DeleteFile(Session& s, const std::string& message) {
  VeskCmdDeleteFile cmd;
  GroupRow group;
  if (auto refused = OpenRequest(store_, s.user.id, message, Access::kWrite, &cmd, &group)) {
    return *refused;
  }
  const std::optional<ItemRow> item = ItemInGroup(store_, group, cmd.cmdhead().fileid());
  if (!item) return StatusReply(VESK2_ITEM_NOT_EXISTS);
  if (item->id == group.root_id) return StatusReply(VESK2_DENY);
  auto t = store_.Begin();
  // The whole subtree goes in one transaction. The reply's name and size come from the row read
  // before the delete.
  store_.DeleteSubtree(item->id);
  t->commit();
  Notify(group.id, s.id, MSG_DeleteFile, DeleteNotice(group, *item, SenderOf(s.client)));
  VeskRetDeleteFile reply;
  MarkReply(&reply, CMD_DeleteFile, VESK2_SUCCESS);
  reply.set_filename(item->name);
  reply.set_filesize(item->size);
  return reply.SerializeAsString();
}

// Renames and moves in one request: a parentid of 0 keeps the current folder, so only the name
// changes.
std::string SimServer::RenameFile(Session& s, const std::string& message) {
  VeskCmdRenameFile cmd;
  GroupRow group;
  if (auto refused = OpenRequest(store_, s.user.id, message, Access::kWrite, &cmd, &group)) {
    return *refused;
  }
  std::optional<ItemRow> item = ItemInGroup(store_, group, cmd.cmdhead().fileid());
  if (!item) return StatusReply(VESK2_ITEM_NOT_EXISTS);
  // Checks the name and the root before the parent, so renaming the root is refused even when the
  // target parent would not exist.
  if (!IsAcceptableName(cmd.newname()) || item->id == group.root_id) {
    return StatusReply(VESK2_ERROR);
  }
  const int64_t parent_id = cmd.parentid() != 0 ? cmd.parentid() : item->parent_id;
  const std::optional<ItemRow> parent = ItemInGroup(store_, group, parent_id);
  if (!parent || !parent->is_dir()) return StatusReply(VESK2_ITEM_NOT_EXISTS);
  // A target parent for which store_.IsInside(parent, item) holds is refused with VESK2_ERROR,
  // before the name check.
  if (store_.IsInside(parent->id, item->id)) return StatusReply(VESK2_ERROR);
  // The name may already belong to the item itself, so renaming "a" to "a" in the same folder
  // succeeds and still sends a notice.
  if (const std::optional<ItemRow> taken = store_.Child(parent->id, cmd.newname());
      taken && taken->id != item->id) {
    return StatusReply(VESK2_ITEM_EXISTS);
  }
  // The old name is kept before the row is overwritten, because the notice carries both names.
  const std::string old_name = item->name;
  item->name = cmd.newname();
  item->parent_id = parent->id;
  auto t = store_.Begin();
  store_.UpdateItem(*item);
  t->commit();
  Notify(group.id, s.id, MSG_RenameFile,
         RenameNotice(group, *item, *parent, old_name, SenderOf(s.client)));
  return StatusReply(VESK2_SUCCESS);
}

// Only files have a size: a folder or a negative size gives VESK2_ERROR. Unlike the other changes
// in this file, no notice is sent.
std::string SimServer::SetFileSize(Session& s, const std::string& message) {
  VeskCmdSetFileSize cmd;
  GroupRow group;
  if (auto refused = OpenRequest(store_, s.user.id, message, Access::kWrite, &cmd, &group)) {
    return *refused;
  }
  std::optional<ItemRow> item = ItemInGroup(store_, group, cmd.cmdhead().fileid());
  if (!item) return StatusReply(VESK2_ITEM_NOT_EXISTS);
  if (item->is_dir() || cmd.size() < 0) return StatusReply(VESK2_ERROR);
  item->size = cmd.size();
  auto t = store_.Begin();
  store_.UpdateItem(*item);
  t->commit();
  return StatusReply(VESK2_SUCCESS);
}

// The flags of a diff file (a version's content), named by its own id: a
// client clears its upload mark once every block is up. Its master must be
// an item of the request's group.
std::string SimServer::SetDiffFlags(const GroupRow& group, int64_t diff_id, int32_t flags,
                                    bool clear) {
  // The diff is found store-wide by its id. The group check goes through its master item, so a
  // diff of another group's item reads as not existing.
  std::optional<DiffRow> diff = store_.DiffById(diff_id);
  if (!diff || !ItemInGroup(store_, group, diff->master_id)) {
    return StatusReply(VESK2_ITEM_NOT_EXISTS);
  }
  auto t = store_.Begin();
  // Example: stored flags 0b0110 with flags 0b0010 give 0b0100 when clearing and stay 0b0110 when
  // setting.
  store_.SetDiffFlags(diff->id, clear ? diff->flags & ~flags : diff->flags | flags);
  t->commit();
  return StatusReply(VESK2_SUCCESS);
}

std::string SimServer::SetVeskFlags(Session& s, const std::string& message) {
  VeskCmdSetVeskFlags cmd;
  GroupRow group;
  if (auto refused = OpenRequest(store_, s.user.id, message, Access::kWrite, &cmd, &group)) {
    return *refused;
  }
  // With difffile set, the head's fileid names a diff rather than an item, and no notice is sent
  // for it.
  if (cmd.difffile() != 0) {
    return SetDiffFlags(group, cmd.cmdhead().fileid(), cmd.veskflags(), cmd.clearflag() != 0);
  }
  std::optional<ItemRow> item = ItemInGroup(store_, group, cmd.cmdhead().fileid());
  if (!item) return StatusReply(VESK2_ITEM_NOT_EXISTS);
  // A nonzero clearflag removes the given bits; otherwise they are added. Bits outside the mask
  // stay as they were.
  if (cmd.clearflag() != 0) {
    item->vesk_flags &= ~cmd.veskflags();
  } else {
    item->vesk_flags |= cmd.veskflags();
  }
  auto t = store_.Begin();
  store_.UpdateItem(*item);
  t->commit();
  // The notice carries the mask and the clear flag rather than the resulting flags, so each
  // receiver applies the same operation to its own copy.
  VeskMsgSetVeskFlags notice;
  FillNoticeHead(notice.mutable_cmdhead(), MSG_SetVeskFlags, group, &*item, SenderOf(s.client));
  notice.set_veskflags(cmd.veskflags());
  notice.set_clearflag(cmd.clearflag());
  notice.set_difffile(cmd.difffile());
  Notify(group.id, s.id, MSG_SetVeskFlags, notice.SerializeAsString());
  return StatusReply(VESK2_SUCCESS);
}

namespace {

// Spoils a tree answer so that a client must cope without changing
// anything it has: the reachable items stay as they are.
void SpoilTree(const std::string& fault, google::protobuf::RepeatedPtrField<VeskFile>* files) {
  // The root is the record that is its own parent, and top is the highest id. New records use ids
  // above top, so they never collide with real ones.
  int64_t root = 0;
  int64_t top = 0;
  for (const VeskFile& f : *files) {
    if (f.id() == f.parentid()) root = f.id();
    top = std::max(top, f.id());
  }
  auto add_folder = [&](int64_t id, int64_t parent, const std::string& name) {
    VeskFile* f = files->Add();
    f->set_id(id);
    f->set_parentid(parent);
    f->set_name(name);
    f->set_fsflags(0x10);
    // The id is zero-padded into the uuid's last group: id 42 gives
    // "00000000-0000-0000-0000-000000000042".
    f->set_uuid("00000000-0000-0000-0000-" + std::string(12 - std::to_string(id).size(), '0') +
                std::to_string(id));
  };
  if (fault == "noroot") {
    for (VeskFile& f : *files) {
      // Points the root at top + 1, an id no record has, so no record remains that is its own
      // parent.
      if (f.id() == f.parentid()) f.set_parentid(top + 1);
    }
  } else if (fault == "cycle") {
    // Two folders that are each other's parent, and below the first one a
    // folder carrying the root's id: none of them reachable.
    add_folder(top + 1, top + 2, "cycle-a");
    add_folder(top + 2, top + 1, "cycle-b");
    add_folder(root, top + 1, "root-again");
  } else if (fault == "duplicate") {
    // n is taken before the loop, so only the original records are copied, each once, and the root
    // is left single. Every non-root id then appears twice.
    const int n = files->size();
    for (int i = 0; i < n; ++i) {
      if (files->Get(i).id() != files->Get(i).parentid()) *files->Add() = files->Get(i);
    }
  } else if (fault == "badname") {
    // Two children of the root whose names are not plain single names.
    add_folder(top + 1, root, "a/b");
    add_folder(top + 2, root, "..");
  }
}

// One more folder record below the root, for the length lies.
std::string LieRecord(int64_t root) {
  // Gives the record an id far above the root's, so it does not clash with the ids of a small
  // tree.
  VeskFile f;
  f.set_id(root + 1000000);
  f.set_parentid(root);
  f.set_fsflags(0x10);
  f.set_uuid("00000000000000000000000000000bad");
  return f.SerializeAsString();
}

constexpr int kTreeFilesField = 11;   // VeskCmdUpdateLocalDirTree.Files
constexpr int kAnswerFilesField = 4;  // VeskRetGetDirTree2.Files1

}  // namespace

// Sends the group's whole tree unasked on channel control2, with an empty sender. A lie name that
// LengthLieFromName knows appends a lying Files record; any other name leaves the bytes sound.
void SimServer::PushTree(Session& s, const GroupRow& group, const std::string& lie) {
  VeskCmdUpdateLocalDirTree tree;
  FillNoticeHead(tree.mutable_cmdhead(), CMD_UpdateLocalDirTree, group, nullptr, Sender{});
  tree.set_driveno(group.letter);
  tree.set_groupid(static_cast<int32_t>(group.id));
  tree.set_groupuuid(group.uuid);
  tree.set_rootid(group.root_id);
  for (const ItemRow& item : store_.ItemsOfGroup(group.id)) FillFileRecord(item, tree.add_files());
  std::string bytes = tree.SerializeAsString();
  if (const std::optional<LengthLie> told = LengthLieFromName(lie)) {
    bytes = AppendLyingField(std::move(bytes), kTreeFilesField, LieRecord(group.root_id), *told);
  }
  PushTo(s, kLinkControl2, CMD_UpdateLocalDirTree, std::move(bytes));
}

// Needs only read access. Every item of the group goes into Files1, in the order ItemsOfGroup
// returns them.
std::string SimServer::GetDirTree2(Session& s, const std::string& message) {
  VeskCmdGetDirTree2 cmd;
  GroupRow group;
  if (auto refused = OpenRequest(store_, s.user.id, message, Access::kRead, &cmd, &group)) {
    return *refused;
  }
  VeskRetGetDirTree2 reply;
  MarkReply(&reply, CMD_GetDirTree2, VESK2_SUCCESS);
  reply.mutable_cmdhead()->set_groupid(static_cast<int32_t>(group.id));
  reply.mutable_cmdhead()->set_groupuuid(group.uuid);
  reply.set_groupuuid(group.uuid);
  for (const ItemRow& item : store_.ItemsOfGroup(group.id)) {
    FillFileRecord(item, reply.add_files1());
  }
  // The link's first tree request of a drive comes once the drive is
  // mounted: the client can answer for the versions it made.
  if (s.trees_asked.insert(group.id).second) AskCreatorAgain(s, group.id);
  // A tree fault fires only when one is armed and either no client is named or the requesting
  // client is the one named.
  if (tree_fault_.empty() || (!tree_fault_client_.empty() && tree_fault_client_ != s.client.name)) {
    return reply.SerializeAsString();
  }
  // The fault is copied and then cleared, so it spoils a single answer. A name that matches
  // neither a length lie nor a SpoilTree case is used up and leaves the answer unchanged.
  const std::string fault = tree_fault_;
  tree_fault_.clear();
  tree_fault_client_.clear();
  if (const std::optional<LengthLie> lie = LengthLieFromName(fault)) {
    return AppendLyingField(reply.SerializeAsString(), kAnswerFilesField,
                            LieRecord(group.root_id), *lie);
  }
  SpoilTree(fault, reply.mutable_files1());
  return reply.SerializeAsString();
}


// Read access is enough to lock. A lock held by this same client can be taken again or released
// freely.
std::string SimServer::FileLock(Session& s, const std::string& message) {
  VeskCmdFileLock cmd;
  GroupRow group;
  if (auto refused = OpenRequest(store_, s.user.id, message, Access::kRead, &cmd, &group)) {
    return *refused;
  }
  const std::optional<ItemRow> item = ItemInGroup(store_, group, cmd.cmdhead().fileid());
  if (!item) return StatusReply(VESK2_ITEM_NOT_EXISTS);
  VeskRetFileLock reply;
  const std::optional<int64_t> holder = store_.LockHolder(item->id);
  if (holder && *holder != s.client.id) {
    // Taken or freed by another: the holder is named, nothing changes.
    MarkReply(&reply, CMD_FileLock, VESK2_DENY);
    reply.set_lockerid(*holder);
    return reply.SerializeAsString();
  }
  // A nonzero lock takes the lock and 0 releases it. Releasing an unlocked item also succeeds.
  const bool take = cmd.lock() != 0;
  auto t = store_.Begin();
  if (take) {
    store_.SetLock(item->id, s.client.id);
  } else {
    store_.ClearLock(item->id);
  }
  t->commit();
  // A notice goes out only when the state changes: taking a free lock, or releasing one this
  // client held. Taking it again while already held sends nothing.
  if (take != holder.has_value()) {
    VeskMsgFileLock notice;
    FillNoticeHead(notice.mutable_cmdhead(), MSG_FileLock, group, &*item, SenderOf(s.client));
    notice.set_lock(take ? 1 : 0);
    notice.set_lockerid(take ? s.client.id : 0);
    Notify(group.id, s.id, MSG_FileLock, notice.SerializeAsString());
  }
  MarkReply(&reply, CMD_FileLock, VESK2_SUCCESS);
  reply.mutable_cmdhead()->set_fileid(item->id);
  reply.set_lockerid(take ? s.client.id : 0);
  return reply.SerializeAsString();
}

// Returns only the requesting user's own entries, across all items of the group. Entries whose
// item no longer exists are skipped.
std::string SimServer::GetAcl(Session& s, const std::string& message) {
  VeskCmdGetAcl cmd;
  GroupRow group;
  if (auto refused = OpenRequest(store_, s.user.id, message, Access::kRead, &cmd, &group)) {
    return *refused;
  }
  VeskRetGetAcl reply;
  MarkReply(&reply, CMD_GetAcl, VESK2_SUCCESS);
  reply.mutable_cmdhead()->set_groupid(static_cast<int32_t>(group.id));
  reply.mutable_cmdhead()->set_groupuuid(group.uuid);
  for (const AceRow& ace : store_.AcesOfGroup(group.id)) {
    if (ace.user_id != s.user.id) continue;
    const std::optional<ItemRow> item = store_.ItemById(ace.item_id);
    if (!item) continue;
    VeskAce* out = reply.add_veskaces();
    out->set_fileuuid(item->uuid);
    out->set_fileid(item->id);
    out->set_access(ace.access);
    out->set_memberid(static_cast<int32_t>(ace.user_id));
    out->set_memberuuid(s.user.uuid);
  }
  return reply.SerializeAsString();
}

// Every entry must name an item of the group and a member of it. The first bad entry refuses the
// whole request, so either all entries are set or none.
std::string SimServer::SetAcl(Session& s, const std::string& message) {
  VeskCmdSetAcl cmd;
  GroupRow group;
  if (auto refused = OpenRequest(store_, s.user.id, message, Access::kWrite, &cmd, &group)) {
    return *refused;
  }
  auto t = store_.Begin();
  for (const VeskAce& ace : cmd.veskaces()) {
    if (!ItemInGroup(store_, group, ace.fileid()) || !store_.IsMember(group.id, ace.memberid())) {
      return StatusReply(VESK2_ERROR);  // the transaction rolls back
    }
    store_.SetAce(AceRow{ace.fileid(), ace.memberid(), ace.access()});
  }
  t->commit();
  VeskCmdSetAcl notice;
  // The notice carries only its head, with no entries.
  FillNoticeHead(notice.mutable_cmdhead(), MSG_SetAcl, group, nullptr, SenderOf(s.client));
  Notify(group.id, s.id, MSG_SetAcl, notice.SerializeAsString());
  return StatusReply(VESK2_SUCCESS);
}

// The group is optional: a request naming none is checked only for its drive number, and the
// unmount pushed back carries no group.
std::string SimServer::Unmount(Session& s, const std::string& message) {
  VeskCmdUnmount cmd;
  if (!ParseRequest(message, &cmd)) return StatusReply(VESK2_ERROR);
  GroupRow group;
  const bool by_group = cmd.groupid() != 0 || !cmd.groupuuid().empty();
  VeskCmdHead head;
  head.set_groupid(cmd.groupid());
  head.set_groupuuid(cmd.groupuuid());
  // A group named by id or uuid that GroupOfHead does not grant to this user gives VESK2_DENY.
  if (by_group && GroupOfHead(store_, s.user.id, head, &group) != VESK2_SUCCESS) {
    return StatusReply(VESK2_DENY);
  }
  // Drive numbers must lie in 0..25, which is checked after the group.
  if (cmd.driveno() < 0 || cmd.driveno() > 25) return StatusReply(VESK2_ERROR);
  VeskCmdUnmount back;
  back.mutable_cmdhead()->set_cmdtype(CMD_Unmount);
  back.mutable_cmdhead()->set_msgtype(MSG_TYPE_Msg);
  back.set_driveno(cmd.driveno());
  if (by_group) {
    back.set_groupid(static_cast<int32_t>(group.id));
    back.set_groupuuid(group.uuid);
  }
  // The unmount is pushed on channel control2 to the same session that asked, before the status
  // reply is returned.
  PushTo(s, kLinkControl2, CMD_Unmount, back.SerializeAsString());
  return StatusReply(VESK2_SUCCESS);
}

}  // namespace vesk::sim
