/*
 * Builds the serialized notices pushed to a group's clients when an item changes. Each builder
 * first fills the common head through FillNoticeHead, then sets the fields of its own message type
 * and returns the protobuf bytes.
 */
#include "sim/server/notices.h"

#include "proto/VeskCmd.pb.h"

namespace vesk::sim {

void FillNoticeHead(VeskCmdHead* head, int code, const GroupRow& group, const ItemRow* item,
                    const Sender& sender) {
  // The int is cast straight into the command enum, so the caller must pass a valid MSG_ code.
  head->set_cmdtype(static_cast<VeskCmdCode>(code));
  head->set_msgtype(MSG_TYPE_Msg);
  // The group id is narrowed to 32 bits in the head.
  head->set_groupid(static_cast<int32_t>(group.id));
  head->set_groupuuid(group.uuid);
  // A null item leaves the head's file id and file uuid unset.
  if (item != nullptr) {
    head->set_fileid(item->id);
    head->set_fileuuid(item->uuid);
  }
  // An empty uuid or a zero id leaves that field out, so Sender{} sets neither client field in the
  // head.
  if (!sender.uuid.empty()) head->set_clientuuid(sender.uuid);
  if (sender.id != 0) head->set_clientid(sender.id);
}

std::string CreateNotice(const GroupRow& group, const ItemRow& item, const ItemRow& parent,
                         const Sender& sender) {
  VeskMsgCreateFile m;
  FillNoticeHead(m.mutable_cmdhead(), MSG_CreateFile, group, &item, sender);
  m.set_filename(item.name);
  m.set_filesize(item.size);
  m.set_ctime(item.ctime);
  m.set_fsflags(item.fs_flags);
  m.set_veskflags(item.vesk_flags);
  m.set_key(item.key);
  // The parent's uuid and id go with the item so a receiver can place it in its folder.
  m.set_parentuuid(parent.uuid);
  m.set_parentid(parent.id);
  m.set_version(item.version);
  return m.SerializeAsString();
}

std::string DeleteNotice(const GroupRow& group, const ItemRow& item, const Sender& sender) {
  VeskMsgDeleteFile m;
  FillNoticeHead(m.mutable_cmdhead(), MSG_DeleteFile, group, &item, sender);
  m.set_filename(item.name);
  return m.SerializeAsString();
}

std::string RenameNotice(const GroupRow& group, const ItemRow& item, const ItemRow& parent,
                         const std::string& old_name, const Sender& sender) {
  VeskMsgRenameFile m;
  FillNoticeHead(m.mutable_cmdhead(), MSG_RenameFile, group, &item, sender);
  m.set_newname(item.name);
  m.set_parentuuid(parent.uuid);
  m.set_parentid(parent.id);
  // Both names travel: the new one from the item row, the old one as passed in by the caller.
  m.set_oldname(old_name);
  return m.SerializeAsString();
}

std::string SetVersionNotice(const GroupRow& group, const ItemRow& master, const Sender& sender) {
  VeskMsgSetVersion m;
  FillNoticeHead(m.mutable_cmdhead(), MSG_SetVersion, group, &master, sender);
  // Version and size are the master row's current values at the time the notice is built.
  m.set_version(master.version);
  m.set_size(master.size);
  m.set_masterfilename(master.name);
  return m.SerializeAsString();
}

}  // namespace vesk::sim
