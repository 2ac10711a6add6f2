// The server's answers about file data: diff files and their lists, the
// pieces a client asks for, and the pieces a client posts.
#include <algorithm>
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

// The values of a diff file's diff_type and of GetDiffFiles' type field.
constexpr int kFullCopy = 1;
constexpr int kDelta = 2;
// Versions of files larger than this are pulled from their creator: its
// upload thread sends only files up to this size (outside the priority
// folder), whatever the size of the diff file itself. A small delta of a
// large file is pulled too.
constexpr int64_t kPullFromCreatorSize = 3145728;
// Pushes a session may have waiting for the client's answer before the
// next stored piece goes out.
constexpr int64_t kPieceWindow = 32;

// The record names the diff file by its own id and uuid but takes its name from the master. Both
// id and serverid hold the diff's id; parentid holds the master's.
void FillDiffRecord(const DiffRow& diff, const ItemRow& master, VeskFile* f) {
  f->set_uuid(diff.uuid);
  f->set_name(master.name);
  f->set_size(diff.size);
  f->set_veskflags(diff.flags);
  f->set_ctime(diff.ctime);
  f->set_version(diff.version);
  f->set_key(diff.key);
  f->set_id(diff.id);
  f->set_parentid(master.id);
  f->set_serverid(diff.id);
  f->set_masterfileid(master.id);
  f->set_masterfileuuid(master.uuid);
  f->set_difftype(diff.diff_type);
  f->set_orgversion(diff.org_version);
  f->set_masterfilesize(master.size);
}

// The diff files that make up the master's current content: the newest full
// copy and the deltas after it (type 1), or only the deltas after `version`
// when no full copy came since (type 2).
std::vector<DiffRow> ChainFor(const std::vector<DiffRow>& diffs, int type, int32_t version) {
  // Type 2 example: v1 is a full copy, v2 and v3 are deltas. From version 1 only deltas follow, so
  // v2 and v3 go out. From version 0 the full copy v1 lies after it, and the reply falls back to
  // the type 1 chain v1, v2, v3.
  if (type == kDelta) {
    const bool only_deltas = std::none_of(diffs.begin(), diffs.end(), [&](const DiffRow& d) {
      return d.version > version && d.diff_type != kDelta;
    });
    if (only_deltas) {
      std::vector<DiffRow> after;
      for (const DiffRow& d : diffs) {
        if (d.version > version) after.push_back(d);
      }
      return after;
    }
  }
  // The last full copy in stored order is taken as the newest; with no full copy at all the list
  // is empty.
  auto full = std::find_if(diffs.rbegin(), diffs.rend(),
                           [](const DiffRow& d) { return d.diff_type == kFullCopy; });
  if (full == diffs.rend()) return {};
  std::vector<DiffRow> chain{*full};
  for (const DiffRow& d : diffs) {
    if (d.diff_type == kDelta && d.version > full->version) chain.push_back(d);
  }
  return chain;
}

// The size a lying diff-file list states for data of `size` bytes.
int64_t StatedSize(const std::string& lie, int64_t size) {
  // "longer" adds two blocks and "shorter" halves the size; any other fault word states 1 TiB.
  if (lie == "longer") return size + 2 * kServerBlockSize;
  if (lie == "shorter") return size / 2;
  return int64_t{1} << 40;  // huge
}

// A whole block, except for the last piece: a file of 2.5 blocks gives half a block at offset 2
// blocks. PeerPostData checks the offset against the size before calling this.
int64_t PieceLength(const DiffRow& diff, int64_t offset) {
  return std::min<int64_t>(kServerBlockSize, diff.size - offset);
}

// A special folder (0x8) of the priority kind (0x2000): its files' owner
// uploads them itself.
constexpr int32_t kPriorityFolderBits = 0x8 | 0x2000;
// Deeper than any tree the server keeps: a parent loop ends here.
constexpr int kMaxDepth = 4096;

// Only the item's ancestors are checked, and both flag bits must be set. A missing folder, a
// parent id of 0, or the root (its own parent) ends the walk with false.
bool UnderPriorityFolder(ServerStore& store, const ItemRow& item) {
  int64_t parent = item.parent_id;
  for (int depth = 0; parent != 0 && depth < kMaxDepth; ++depth) {
    const std::optional<ItemRow> folder = store.ItemById(parent);
    if (!folder) return false;
    if ((folder->vesk_flags & kPriorityFolderBits) == kPriorityFolderBits) return true;
    if (folder->parent_id == folder->id) return false;  // the root: the walk ends here
    parent = folder->parent_id;
  }
  return false;
}

}  // namespace

std::string SimServer::CreateDiffFile(Session& s, const std::string& message) {
  VeskCmdCreateDiffFile cmd;
  GroupRow group;
  // A refused request's own answer goes back unchanged.
  if (auto refused = OpenRequest(store_, s.user.id, message, Access::kWrite, &cmd, &group)) {
    return *refused;
  }
  const std::optional<std::string> uuid = NormalizeUuid(cmd.cmdhead().fileuuid());
  // Bad input gets the plain error status before the master is looked up.
  if (!uuid || cmd.filesize() < 0 || cmd.masterfilesize() < 0 ||
      (cmd.difftype() != kFullCopy && cmd.difftype() != kDelta)) {
    return StatusReply(VESK2_ERROR);
  }
  std::optional<ItemRow> master = ItemInGroup(store_, group, cmd.masterfileid());
  if (!master || master->is_dir()) return StatusReply(VESK2_ITEM_NOT_EXISTS);
  VeskRetCreateDiffFile reply;
  reply.set_masterfileid(master->id);
  reply.set_masterfileuuid(master->uuid);
  reply.set_inodeno(cmd.inodeno());
  reply.set_dataserviceid(1);
  // A uuid already known on this master is answered with that diff. This comes before the version
  // check, so a repeated create gets the same id even after the master has moved on.
  if (const std::optional<DiffRow> known = store_.DiffByUuid(master->id, *uuid)) {
    MarkReply(&reply, CMD_CreateDiffFile, VESK2_SUCCESS);
    reply.mutable_cmdhead()->set_fileid(known->id);
    reply.mutable_cmdhead()->set_fileuuid(known->uuid);
    return reply.SerializeAsString();
  }
  // The client built on an older version than the master now has, so this is a collision; the
  // reply carries the current version.
  if (master->version > cmd.orgver()) {
    MarkReply(&reply, CMD_CreateDiffFile, VESK2_VERSION_COLLISION);
    reply.set_currmasterversionindb(master->version);
    return reply.SerializeAsString();
  }
  DiffRow diff;
  diff.master_id = master->id;
  diff.uuid = *uuid;
  // The new version is at least one above the master's: a master at 5 and a request for 3 gives 6,
  // while a request for 9 gives 9.
  diff.version = std::max(cmd.version(), master->version + 1);
  diff.org_version = cmd.orgver();
  diff.diff_type = cmd.difftype();
  diff.size = cmd.filesize();
  diff.ctime = cmd.ctime();
  diff.key = cmd.key();
  diff.flags = cmd.flags();
  diff.complete = diff.size == 0;
  diff.creator_id = s.client.id;
  master->version = diff.version;
  // A full copy's size becomes the master's size; for a delta, the client's stated masterfilesize
  // is used.
  master->size = diff.diff_type == kFullCopy ? diff.size : cmd.masterfilesize();
  // The diff row and the master update are committed together.
  auto t = store_.Begin();
  diff.id = store_.InsertDiff(diff);
  store_.UpdateItem(*master);
  t->commit();
  // An empty diff has no data to wait for, so it is announced at once. Other diffs are announced
  // by StorePiece once their last piece is stored.
  if (diff.complete) {
    Notify(group.id, s.id, MSG_SetVersion,
           SetVersionNotice(group, *master, Sender{s.client.uuid, s.client.id}));
  } else if (master->size > kPullFromCreatorSize && !UnderPriorityFolder(store_, *master)) {
    // The creator's upload thread leaves large files outside the priority
    // folder: the server pulls them.
    AskHolders(diff, 0, s.id);
  }
  MarkReply(&reply, CMD_CreateDiffFile, VESK2_SUCCESS);
  reply.mutable_cmdhead()->set_fileid(diff.id);
  reply.mutable_cmdhead()->set_fileuuid(diff.uuid);
  return reply.SerializeAsString();
}

std::string SimServer::GetDiffFiles(Session& s, const std::string& message) {
  VeskCmdGetDiffFiles cmd;
  GroupRow group;
  if (auto refused = OpenRequest(store_, s.user.id, message, Access::kRead, &cmd, &group)) {
    return *refused;
  }
  if (cmd.type() != kFullCopy && cmd.type() != kDelta) return StatusReply(VESK2_ERROR);
  std::string lie;
  // The list fault is one-shot. It is taken and cleared by the first listing from the named
  // client, or from any client when no name was set. It then applies to every record of that one
  // reply.
  if (!diff_list_fault_.empty() &&
      (diff_list_fault_client_.empty() || diff_list_fault_client_ == s.client.name)) {
    lie = diff_list_fault_;
    diff_list_fault_.clear();
    diff_list_fault_client_.clear();
  }
  VeskRetGetDiffFiles reply;
  MarkReply(&reply, CMD_GetDiffFiles, VESK2_SUCCESS);
  for (const VeskMasterFile& wanted : cmd.masterfiles()) {
    const std::optional<ItemRow> master = ItemInGroup(store_, group, wanted.fileid());
    // Ids that are missing, in another group, or folders are left out with no packet.
    if (!master || master->is_dir()) continue;
    VeskDiffFilePacket* packet = reply.add_files();
    packet->set_masterinodeno(wanted.inodeno());
    packet->set_masterfileid(master->id);
    packet->set_masterfileuuid(master->uuid);
    for (const DiffRow& diff : ChainFor(store_.DiffsOf(master->id), cmd.type(), wanted.version())) {
      VeskFile* record = packet->add_difffiles();
      FillDiffRecord(diff, *master, record);
      if (!lie.empty()) record->set_size(StatedSize(lie, diff.size));
    }
  }
  return reply.SerializeAsString();
}

void SimServer::PushPiece(Session& s, const DiffRow& diff, const ItemRow& master, int64_t offset,
                          const std::string& data, bool overrun) {
  // If the master's group is gone, nothing is pushed.
  const std::optional<GroupRow> group = store_.GroupById(master.group_id);
  if (!group) return;
  VeskMsgPeerPostData m;
  // The notice head is filled from a copy of the master carrying the diff's id and uuid, so it
  // names the diff file.
  ItemRow as_file = master;
  as_file.id = diff.id;
  as_file.uuid = diff.uuid;
  FillNoticeHead(m.mutable_cmdhead(), MSG_PeerPostData, *group, &as_file, Sender{});
  m.mutable_cmdhead()->set_containerid(1);
  m.set_offset(offset);
  m.set_to(server);
  m.set_masterfileid(master.id);
  // The overrun form serializes the message without data, then appends field 3 through
  // AppendLyingField instead of calling set_data.
  if (overrun) {
    constexpr int kDataField = 3;
    PushTo(s, kLinkData2, MSG_PeerPostData,
           AppendLyingField(m.SerializeAsString(), kDataField, data, LengthLie::kOverrun));
    return;
  }
  m.set_data(data);
  PushTo(s, kLinkData2, MSG_PeerPostData, m.SerializeAsString());
}

std::string SimServer::PeerGetFile(Session& s, const std::string& message) {
  VeskCmdPeerGetFile cmd;
  GroupRow group;
  if (auto refused = OpenRequest(store_, s.user.id, message, Access::kRead, &cmd, &group)) {
    return *refused;
  }
  const std::optional<DiffRow> diff = store_.DiffById(cmd.cmdhead().fileid());
  // The diff must belong to a master in the request's group; a diff id from another group reads as
  // not existing.
  const std::optional<ItemRow> master =
      diff ? ItemInGroup(store_, group, diff->master_id) : std::nullopt;
  if (!master) return StatusReply(VESK2_ITEM_NOT_EXISTS);
  if (cmd.offset() < 0 || cmd.len() < 0) return StatusReply(VESK2_ERROR);
  // Each request is logged under the client's name as "<diff id>:<offset>:<len>".
  requested_log_[s.client.name].push_back(std::to_string(diff->id) + ":" +
                                          std::to_string(cmd.offset()) + ":" +
                                          std::to_string(cmd.len()));
  // The test offset > size - len is offset + len > size without the sum's overflow. Example: a
  // 10-block file with offset 3.5 blocks and len 2 blocks gives end 5.5 blocks, and the loop below
  // takes the pieces at 3, 4 and 5 blocks.
  const int64_t end = std::min(
      diff->size, cmd.offset() > diff->size - cmd.len() ? diff->size : cmd.offset() + cmd.len());
  bool missing = false;
  for (int64_t at = cmd.offset() / kServerBlockSize * kServerBlockSize; at < end;
       at += kServerBlockSize) {
    if (store_.HasBlock(diff->id, at)) {
      // Stored pieces wait in the outbox. Missing ones stay pending until a holder supplies them
      // through DeliverPending.
      s.outbox.emplace_back(diff->id, at);
    } else {
      s.pending.emplace(diff->id, at);
      asked_.erase({diff->id, at});  // a fresh request asks the holders again
      missing = true;
    }
  }
  if (missing) AskHolders(*diff, s.id, 0);
  PumpOutbox(s);
  // The reply is only a status; the data itself goes out later as MSG_PeerPostData pushes on
  // kLinkData2.
  return StatusReply(VESK2_SUCCESS);
}

void SimServer::PumpOutbox(Session& s) {
  // At most kPieceWindow pushes stay unanswered; the rest of the outbox waits for a later pump.
  while (!s.outbox.empty() && s.unanswered < kPieceWindow) {
    const auto [diff_id, offset] = s.outbox.front();
    // The entry is popped before the lookups, so a piece whose file or block is gone is dropped,
    // not retried.
    s.outbox.pop_front();
    // The file may have gone since it was asked for: then nothing goes out.
    const std::optional<DiffRow> diff = store_.DiffById(diff_id);
    const std::optional<ItemRow> master = diff ? store_.ItemById(diff->master_id) : std::nullopt;
    const std::optional<std::string> data =
        master ? store_.GetBlock(diff_id, offset) : std::nullopt;
    if (data) PushPieceWithFaults(s, *diff, *master, offset, *data);
  }
}

std::string SimServer::PeerRemoveRequest(Session& s, const std::string& message) {
  VeskCmdPeerRemoveRequest cmd;
  // Only the message is parsed: there is no group check, and only this session's own queues
  // change.
  if (!ParseRequest(message, &cmd)) return StatusReply(VESK2_ERROR);
  const int64_t id = cmd.cmdhead().fileid();
  // A length of 0 or less drops every piece of the file.
  const bool all = cmd.len() <= 0;
  auto dropped = [&](const std::pair<int64_t, int64_t>& p) {
    if (p.first != id) return false;
    // A piece at p covers [p, p + block) and is dropped when it overlaps [offset, offset + len).
    // For example, offset 1.5 blocks with len 1 block drops the pieces at 1 and 2 blocks.
    return all ||
           (p.second + kServerBlockSize > cmd.offset() && p.second < cmd.offset() + cmd.len());
  };
  std::erase_if(s.pending, dropped);
  std::erase_if(s.outbox, dropped);
  return StatusReply(VESK2_SUCCESS);
}

void SimServer::DeliverPending(int64_t diff_id, int64_t offset, const std::string& data) {
  const std::optional<DiffRow> diff = store_.DiffById(diff_id);
  const std::optional<ItemRow> master = diff ? store_.ItemById(diff->master_id) : std::nullopt;
  if (!master) return;
  for (auto& [id, s] : sessions_) {
    // Each session waiting for this piece gets it once, and its pending entry is removed.
    if (s.pending.erase({diff_id, offset}) != 0) {
      PushPieceWithFaults(s, *diff, *master, offset, data);
    }
  }
}

void SimServer::StorePiece(const DiffRow& diff, int64_t offset, const std::string& data,
                           int64_t except, const Sender& sender) {
  auto t = store_.Begin();
  store_.PutBlock(diff.id, offset, data);
  // `diff` is the caller's copy; a diff already marked complete is never marked or announced
  // again.
  const bool now_complete = !diff.complete && store_.DiffDataComplete(diff);
  if (now_complete) store_.SetDiffComplete(diff.id);
  t->commit();
  // Pieces are delivered only after the commit, so sessions only receive pieces that are stored.
  DeliverPending(diff.id, offset, data);
  if (!now_complete) return;
  const std::optional<ItemRow> master = store_.ItemById(diff.master_id);
  const std::optional<GroupRow> group = master ? store_.GroupById(master->group_id) : std::nullopt;
  // The SetVersion notice goes out only for the piece that completed the data.
  if (group) Notify(group->id, except, MSG_SetVersion, SetVersionNotice(*group, *master, sender));
}

std::string SimServer::PeerPostData(Session& s, const std::string& message) {
  VeskMsgPeerPostData cmd;
  if (!ParseRequest(message, &cmd)) return StatusReply(VESK2_ERROR);
  // Anything not addressed to the server goes to TakeAskedPiece and is answered with success.
  if (cmd.toserver() != 1) {
    TakeAskedPiece(s, cmd);  // a holder's answer; other peer traffic is recorded only
    return StatusReply(VESK2_SUCCESS);
  }
  GroupRow group;
  if (int status = WritableGroup(store_, s.user.id, cmd.cmdhead(), &group); status != 0) {
    return StatusReply(status);
  }
  const std::optional<DiffRow> diff = store_.DiffById(cmd.cmdhead().fileid());
  if (!diff || !ItemInGroup(store_, group, diff->master_id)) {
    return StatusReply(VESK2_ITEM_NOT_EXISTS);
  }
  const int64_t offset = cmd.offset();
  // Only a whole, aligned piece inside the file is taken: a 2.5-block file accepts full blocks at
  // 0 and 1 block, and exactly half a block at 2 blocks.
  if (offset < 0 || offset % kServerBlockSize != 0 || offset >= diff->size ||
      static_cast<int64_t>(cmd.data().size()) != PieceLength(*diff, offset)) {
    return StatusReply(VESK2_ERROR);
  }
  StorePiece(*diff, offset, cmd.data(), s.id, Sender{s.client.uuid, s.client.id});
  return StatusReply(VESK2_SUCCESS);
}

}  // namespace vesk::sim
