// The server's peer path: data the server lacks is asked of a member that
// holds it (a query, the holder's ranges, then requests of at most one
// block each); the holder's pieces are stored and passed on. And the faults
// tests put on the pieces pushed to clients.
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "proto/VeskCmd.pb.h"
#include "sim/server/replies.h"
#include "sim/server/sim_server.h"

namespace vesk::sim {
namespace {

// Succeeds only when the whole word parses and fits in T. For example, "12x" and "" fail, and so
// does a value too large for T.
template <typename T>
bool Num(const std::string& word, T* value) {
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value);
  return ec == std::errc() && end == word.data() + word.size();
}

// A piece is one block, except the last one, which is what remains. With block size B and a size
// of 2.5B, offset 2B gives 0.5B.
int64_t PieceLength(const DiffRow& diff, int64_t offset) {
  return std::min<int64_t>(kServerBlockSize, diff.size - offset);
}

}  // namespace

// Serializes one PeerQueryFile once and pushes it on data2 to each session whose user belongs to
// the master's group. It skips `except`, and when `only` is nonzero it skips every other session.
// If the master or group is missing, nothing is sent.
void SimServer::AskHolders(const DiffRow& diff, int64_t except, int64_t only) {
  const std::optional<ItemRow> master = store_.ItemById(diff.master_id);
  const std::optional<GroupRow> group = master ? store_.GroupById(master->group_id) : std::nullopt;
  if (!group) return;
  const std::vector<int64_t> members = store_.MembersOf(group->id);
  // A copy of the master with the diff's id and uuid, so the head names the diff file.
  ItemRow as_file = *master;
  as_file.id = diff.id;
  as_file.uuid = diff.uuid;
  VeskMsgPeerQueryFile m;
  FillNoticeHead(m.mutable_cmdhead(), MSG_PeerQueryFile, *group, &as_file, Sender{});
  m.mutable_cmdhead()->set_containerid(1);
  m.set_ismasterfile(0);
  m.set_from(server);
  const std::string bytes = m.SerializeAsString();
  for (auto& [id, s] : sessions_) {
    if (id == except || (only != 0 && id != only)) continue;
    if (std::find(members.begin(), members.end(), s.user.id) == members.end()) continue;
    PushTo(s, kLinkData2, MSG_PeerQueryFile, bytes);
  }
}

// Repeats the queries for this client's open diffs in `group_id`, sent to this one session only.
void SimServer::AskCreatorAgain(Session& s, int64_t group_id) {
  for (const DiffRow& diff : store_.OpenDiffsOfCreator(s.client.id)) {
    const std::optional<ItemRow> master = store_.ItemById(diff.master_id);
    if (master && master->group_id == group_id) AskHolders(diff, 0, s.id);
  }
}

// Drops every outstanding ask owed by this session. PeerPostFileInfo skips offsets still in
// asked_, so clearing them lets a later post ask for those blocks again.
void SimServer::ForgetAskedOf(int64_t session) {
  std::erase_if(asked_, [&](const auto& entry) { return entry.second == session; });
}

// A holder reports its ranges. For each block that starts inside a range and is neither stored nor
// already asked, one PeerGetData is pushed to that holder and recorded. Only a parse failure
// yields an error; an unknown diff or a non-member still gets success.
std::string SimServer::PeerPostFileInfo(Session& s, const std::string& message) {
  VeskMsgPeerPostFileInfo info;
  if (!ParseRequest(message, &info)) return StatusReply(VESK2_ERROR);
  const std::optional<DiffRow> diff = store_.DiffById(info.cmdhead().fileid());
  const std::optional<ItemRow> master = diff ? store_.ItemById(diff->master_id) : std::nullopt;
  const std::optional<GroupRow> group = master ? store_.GroupById(master->group_id) : std::nullopt;
  if (!group || !store_.IsMember(group->id, s.user.id)) return StatusReply(VESK2_SUCCESS);
  ItemRow as_file = *master;
  as_file.id = diff->id;
  as_file.uuid = diff->uuid;
  for (const VeskP2pDataRec& rec : info.datarec()) {
    // Ranges that are empty, negative, or start at or past the end are skipped.
    if (rec.offset() < 0 || rec.len() <= 0 || rec.offset() >= diff->size) continue;
    // The inner min keeps the sum at most twice the size, whatever len is. For example, size 10,
    // offset 4 and len 100 give end = min(10, 14) = 10.
    const int64_t end = std::min(diff->size, rec.offset() + std::min(rec.len(), diff->size));
    // The start is rounded up to a block boundary. With block B and offset 1, the first block
    // asked is at B, so a block that begins before the range is not asked for from it.
    for (int64_t at = (rec.offset() + kServerBlockSize - 1) / kServerBlockSize * kServerBlockSize;
         at < end; at += kServerBlockSize) {
      if (asked_.count({diff->id, at}) != 0 || store_.HasBlock(diff->id, at)) continue;
      // At most one block per request.
      VeskMsgPeerGetData get;
      FillNoticeHead(get.mutable_cmdhead(), MSG_PeerGetData, *group, &as_file, Sender{});
      get.mutable_cmdhead()->set_containerid(1);
      get.set_offset(at);
      get.set_len(PieceLength(*diff, at));
      get.set_peerid(0);
      get.set_from(server);
      // Each (diff id, offset) key maps to the one session asked for it.
      asked_.emplace(std::make_pair(diff->id, at), s.id);
      asked_log_[s.client.name].push_back(std::to_string(diff->id) + ":" + std::to_string(at));
      PushTo(s, kLinkData2, MSG_PeerGetData, get.SerializeAsString());
    }
  }
  return StatusReply(VESK2_SUCCESS);
}

// Accepts a PeerPostData only when it answers an outstanding ask, comes from a group member and
// has the exact piece length. It returns true when the piece is consumed, false otherwise.
bool SimServer::TakeAskedPiece(Session& s, const VeskMsgPeerPostData& cmd) {
  const std::optional<DiffRow> diff = store_.DiffById(cmd.cmdhead().fileid());
  const int64_t offset = cmd.offset();
  if (!diff || asked_.count({diff->id, offset}) == 0) return false;
  const std::optional<ItemRow> master = store_.ItemById(diff->master_id);
  if (!master || !store_.IsMember(master->group_id, s.user.id)) return false;
  if (offset < 0 || offset >= diff->size ||
      static_cast<int64_t>(cmd.data().size()) != PieceLength(*diff, offset)) {
    return false;  // asked again on the next request
  }
  // The ask is erased before the store check, so a piece that arrives for an already stored block
  // is absorbed and still returns true.
  asked_.erase({diff->id, offset});
  if (store_.HasBlock(diff->id, offset)) return true;
  std::optional<DiffRow> current = store_.DiffById(diff->id);
  // The delivering client is passed as the sender of the stored piece.
  StorePiece(*current, offset, cmd.data(), s.id, Sender{s.client.uuid, s.client.id});
  return true;
}

// The first rule that matches applies; an empty client matches everyone. Short, misaligned,
// duplicate and overrun each push one faulty piece and then the real one, while drop pushes
// nothing.
void SimServer::PushPieceWithFaults(Session& s, const DiffRow& diff, const ItemRow& master,
                                    int64_t offset, const std::string& data) {
  for (auto it = piece_faults_.begin(); it != piece_faults_.end(); ++it) {
    if (!it->client.empty() && it->client != s.client.name) continue;
    // The kind is copied before the possible erase. The loop also breaks right after, so the
    // erased iterator is never advanced.
    const PieceFault::Kind kind = it->kind;
    // A remaining value of 0 never counts down, so the rule stays. A count of 2 gives 1 after the
    // first use and erases the rule after the second.
    if (it->remaining > 0 && --it->remaining == 0) piece_faults_.erase(it);
    switch (kind) {
      case PieceFault::Kind::kShort:
        PushPiece(s, diff, master, offset, data.substr(0, data.size() / 2));
        break;
      case PieceFault::Kind::kMisaligned:
        PushPiece(s, diff, master, offset + 512, data);
        break;
      case PieceFault::Kind::kDuplicate:
        PushPiece(s, diff, master, offset, data);
        break;
      case PieceFault::Kind::kDrop:
        return;
      case PieceFault::Kind::kOverrun:
        PushPiece(s, diff, master, offset, data, true);
        break;
    }
    break;
  }
  PushPiece(s, diff, master, offset, data);
}

// Reads w[2] as the kind, then an optional count and an optional client. For example, "short 2 pc"
// gives kShort for two uses on pc. A non-number in the count's place is taken as the client.
std::string SimServer::PieceFaultLine(const std::vector<std::string>& w) {
  PieceFault rule;
  if (w[2] == "short") {
    rule.kind = PieceFault::Kind::kShort;
  } else if (w[2] == "misaligned") {
    rule.kind = PieceFault::Kind::kMisaligned;
  } else if (w[2] == "duplicate") {
    rule.kind = PieceFault::Kind::kDuplicate;
  } else if (w[2] == "drop") {
    rule.kind = PieceFault::Kind::kDrop;
  } else if (w[2] == "overrun") {
    rule.kind = PieceFault::Kind::kOverrun;
  } else {
    return "error unknown fault";
  }
  size_t next = 3;
  if (next < w.size() && Num(w[next], &rule.remaining)) {
    // An explicit count must be at least 1.
    if (rule.remaining <= 0) return "error bad count";
    ++next;
  }
  if (next < w.size()) rule.client = w[next++];
  if (next != w.size()) return "error too many words";
  piece_faults_.push_back(rule);
  return "ok";
}

// Expects w[0] to be asked, requested, peer-query or peer-get. The first two print the logs; the
// last two push a hand-built query or get to the named client's session.
std::string SimServer::PeerControlLine(const std::vector<std::string>& w) {
  const std::string& verb = w[0];
  if (verb == "asked") {
    if (w.size() != 2) return "error expected: asked <client>";
    std::string out = "asked";
    // An unknown client gets an empty entry here and the answer is just "asked".
    for (const std::string& piece : asked_log_[w[1]]) out += " " + piece;
    return out;
  }
  if (verb == "requested") {
    if (w.size() != 2) return "error expected: requested <client>";
    std::string out = "requested";
    for (const std::string& range : requested_log_[w[1]]) out += " " + range;
    return out;
  }
  // peer-get takes 5 words, peer-query takes 4.
  if (w.size() != (verb == "peer-get" ? 5u : 4u)) {
    return verb == "peer-get" ? "error expected: peer-get <client> <file id> <offset> <len>"
                              : "error expected: peer-query <client> <file id> <guid>";
  }
  Session* s = FindSessionByClient(w[1]);
  if (s == nullptr) return "error not linked";
  int64_t file_id = 0;
  if (!Num(w[2], &file_id)) return "error bad file id";
  const std::optional<DiffRow> diff = store_.DiffById(file_id);
  const std::optional<ItemRow> master = diff ? store_.ItemById(diff->master_id) : std::nullopt;
  const std::optional<GroupRow> group = master ? store_.GroupById(master->group_id) : std::nullopt;
  if (!group) return "error no such diff file";
  ItemRow as_file = *master;
  as_file.id = diff->id;
  // For peer-query, the head carries the GUID exactly as typed, unchecked, in place of the diff's
  // uuid.
  as_file.uuid = verb == "peer-query" ? w[3] : diff->uuid;
  if (verb == "peer-query") {
    VeskMsgPeerQueryFile m;
    FillNoticeHead(m.mutable_cmdhead(), MSG_PeerQueryFile, *group, &as_file, Sender{});
    m.mutable_cmdhead()->set_containerid(1);
    m.set_from(server);
    PushTo(*s, kLinkData2, MSG_PeerQueryFile, m.SerializeAsString());
    return "ok";
  }
  int64_t offset = 0;
  int64_t length = 0;
  // The offset and length go out as given, without the block alignment or size limits applied in
  // PeerPostFileInfo.
  if (!Num(w[3], &offset) || !Num(w[4], &length)) return "error bad range";
  VeskMsgPeerGetData m;
  FillNoticeHead(m.mutable_cmdhead(), MSG_PeerGetData, *group, &as_file, Sender{});
  m.mutable_cmdhead()->set_containerid(1);
  m.set_offset(offset);
  m.set_len(length);
  m.set_peerid(0);
  m.set_from(server);
  PushTo(*s, kLinkData2, MSG_PeerGetData, m.SerializeAsString());
  return "ok";
}

}  // namespace vesk::sim
