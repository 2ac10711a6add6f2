// The server's answer to a client asking for a file's history versions, and
// the GUI program's order to a client to make a version copy: the order
// names the file by the inode number the client gave when it asked.
#include <optional>
#include <string>

#include "proto/VeskCmd.pb.h"
#include "sim/server/replies.h"
#include "sim/server/request_scope.h"
#include "sim/server/sim_server.h"

namespace vesk::sim {

std::string SimServer::FileHistory(Session& s, const std::string& message) {
  VeskCmdFileHistory cmd;
  GroupRow group;
  if (auto refused = OpenRequest(store_, s.user.id, message, Access::kRead, &cmd, &group)) {
    return *refused;
  }
  const std::optional<ItemRow> item = ItemInGroup(store_, group, cmd.cmdhead().fileid());
  if (!item || item->is_dir()) return StatusReply(VESK2_ITEM_NOT_EXISTS);
  if (cmd.inodeno() <= 0) return StatusReply(VESK2_ERROR);
  history_inodes_[{s.client.id, item->id}] = cmd.inodeno();
  // The schema has no answer of its own for this code: the history list's
  // answer carries the versions.
  VeskRetGetHistoryFiles reply;
  MarkReply(&reply, CMD_FileHistory, VESK2_SUCCESS);
  reply.mutable_cmdhead()->set_groupid(static_cast<int32_t>(group.id));
  reply.mutable_cmdhead()->set_fileid(item->id);
  reply.mutable_cmdhead()->set_fileuuid(item->uuid);
  for (const DiffRow& diff : store_.DiffsOf(item->id)) {
    if (!diff.complete) continue;  // not a version anyone can have yet
    VeskFileHistory* version = reply.add_files();
    version->set_version(diff.version);
    version->set_ctime(diff.ctime);
  }
  return reply.SerializeAsString();
}

std::string SimServer::PushVersionCopy(Session& s, const GroupRow& group, const ItemRow& item,
                                       int32_t version) {
  const auto asked = history_inodes_.find({s.client.id, item.id});
  if (asked == history_inodes_.end()) return "error no history";
  VeskCmdCreateHistoryFile m;
  FillNoticeHead(m.mutable_cmdhead(), CMD_CreateHistoryFile, group, &item, Sender{});
  m.set_inodeno(asked->second);
  FileHistoryItem* wanted = m.mutable_item();
  wanted->set_inodeno(asked->second);
  wanted->set_version(version);
  for (const DiffRow& diff : store_.DiffsOf(item.id)) {
    if (diff.version != version) continue;
    wanted->set_fileid(diff.id);
    wanted->set_ctime(diff.ctime);
    wanted->set_filesize(diff.size);
  }
  PushTo(s, kLinkControl2, CMD_CreateHistoryFile, m.SerializeAsString());
  return "ok";
}

}  // namespace vesk::sim
