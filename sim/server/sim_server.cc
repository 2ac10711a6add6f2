/*
 * Runs the simulated server's side of each link: it attaches and replaces sessions, pushes the
 * login, mount and tree-refresh notices, and sends each request through the test fault rules and
 * then Dispatch to its handler. Every public entry point holds mu_ for its whole run, and the
 * private helpers rely on that. Pushes go through PushTo, which counts the pushes not yet answered
 * and records their codes, so PushAnswered can pair each client answer with the push it belongs
 * to. in_flight_ counts reply answers until AnswerSent, and Touch stamps the last activity and
 * wakes any thread waiting on moved_ after each change.
 */
#include "sim/server/sim_server.h"

#include <cstdlib>
#include <exception>

#include "platform/clock.h"
#include "platform/debug_log.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"
#include "sim/server/names.h"
#include "sim/server/replies.h"

namespace vesk::sim {
namespace {

constexpr char kTag[] = "simserver";
// Drive letters are counted from A as 0, so V gives 21, the value pushed as driveno in the demo
// group's mount.
constexpr int kDemoLetter = 'V' - 'A';
constexpr int32_t kDemoDiskMib = 1024;
// Upper bound of VESK_SIM_DEMO_GIB; at 1024 GiB the MiB value is at most 1048576, which fits the
// int32 field.
constexpr int32_t kMaxDemoDiskGib = 1024;
// Sent as serverstoragesize in every mount, whatever the group's own drive size.
constexpr int32_t kQuotaGib = 10;
constexpr int32_t kPersonalUserFlag = 0x10000;
constexpr int32_t kFullRightsUserFlag = 0x20000;
constexpr int32_t kReadOnlyRights = 1;

// The demo group's drive size: VESK_SIM_DEMO_GIB (whole GiB, 1 to 1024) when
// set, so a person trying the system has room for real work while tests keep
// small containers; anything else is reported and the default kept.
int32_t DemoDiskMib() {
  const char* text = std::getenv("VESK_SIM_DEMO_GIB");
  if (text == nullptr || *text == '\0') return kDemoDiskMib;
  char* end = nullptr;
  // Base 10; end stops at the first character not read, so "12x" leaves end on 'x' and falls back
  // to the default, while "20" gives 20 * 1024 = 20480 MiB.
  const long gib = std::strtol(text, &end, 10);
  if (*end != '\0' || gib < 1 || gib > kMaxDemoDiskGib) {
    platform::DebugOutput(kTag, "VESK_SIM_DEMO_GIB=%s is not 1 to %d: %d MiB kept", text,
                          kMaxDemoDiskGib, kDemoDiskMib);
    return kDemoDiskMib;
  }
  return static_cast<int32_t>(gib * 1024);
}

}  // namespace

// A reply that carries only a head and a status, used wherever a request gets no body of its own:
// malformed bytes, refusals and fault replies.
std::string StatusReply(int status) {
  VeskRetStatus reply;
  MarkReply(&reply, CMD_Status, status);
  return reply.SerializeAsString();
}

// Seeding runs in one transaction and only when user "demo" is missing, so reopening an existing
// database keeps the demo group and the size it was made with, whatever VESK_SIM_DEMO_GIB now
// says.
SimServer::SimServer(const std::string& folder) : store_(folder + "/server.db") {
  auto t = store_.Begin();
  if (!store_.FindUser("demo")) {
    const UserRow demo = store_.AddUser("demo");
    const GroupRow group = store_.AddGroup("demo", kDemoLetter, 0, DemoDiskMib());
    store_.AddMember(group.id, demo.id, 0);
  }
  t->commit();
  last_activity_ms_ = platform::GetClock().TickCount64();
}

SimServer::~SimServer() = default;

// Called after each change a waiter on moved_ may care about: pushes, answers, detaches and
// requests.
void SimServer::Touch() {
  last_activity_ms_ = platform::GetClock().TickCount64();
  moved_.notify_all();
}

// The pointer stays valid until that entry is erased from sessions_, which happens in Attach when
// a client links again and in Detach.
SimServer::Session* SimServer::FindSession(int64_t id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

// Linear scan in session id order; the first session whose client carries the name wins.
SimServer::Session* SimServer::FindSessionByClient(const std::string& name) {
  for (auto& [id, s] : sessions_) {
    if (s.client.name == name) return &s;
  }
  return nullptr;
}

// Each push raises unanswered, which PushAnswered lowers, and appends its code to pushed so that
// answers arriving in order can be paired with it.
void SimServer::PushTo(Session& s, uint8_t channel, int code, std::string message) {
  ++s.unanswered;
  s.pushed.push_back(code);
  s.sink->Push(channel, std::move(message));
  Touch();
}

// Members are read once per call; a user linked from several clients gets one push per session,
// and the break keeps one session from being pushed twice. except is a session id, and ids start
// at 1, so 0 excludes nobody.
void SimServer::Notify(int64_t group_id, int64_t except, int code, const std::string& message) {
  const std::vector<int64_t> members = store_.MembersOf(group_id);
  for (auto& [id, s] : sessions_) {
    if (id == except) continue;
    for (int64_t member : members) {
      if (member == s.user.id) {
        PushTo(s, kLinkControl2, code, message);
        break;
      }
    }
  }
}

void SimServer::PushMount(Session& s, const GroupRow& group) {
  // A group whose root item is missing still mounts; its rootuuid is left unset.
  const std::optional<ItemRow> root = store_.ItemById(group.root_id);
  VeskCmdMount m;
  FillNoticeHead(m.mutable_cmdhead(), CMD_Mount, group, nullptr, Sender{});
  m.set_disksize(group.disk_mib);
  m.set_driveno(group.letter);
  m.set_groupid(static_cast<int32_t>(group.id));
  m.set_groupuuid(group.uuid);
  m.set_groupname(group.name);
  m.set_rootid(group.root_id);
  if (root) m.set_rootuuid(root->uuid);
  const bool read_only = (group.rights & kReadOnlyRights) != 0;
  m.set_readonly(read_only ? 1 : 0);
  m.set_memberright(group.rights);
  // Bit 0 of the group flags adds kPersonalUserFlag and a writable membership adds
  // kFullRightsUserFlag: flags 1 with rights 0 give 0x30000, while rights 1 give only 0x10000 and
  // readonly 1.
  m.set_userflags(((group.flags & 1) != 0 ? kPersonalUserFlag : 0) |
                  (read_only ? 0 : kFullRightsUserFlag));
  m.set_groupflags(group.flags);
  m.set_serverstoragesize(kQuotaGib);
  PushTo(s, kLinkControl2, CMD_Mount, m.SerializeAsString());
}

void SimServer::PushLogin(Session& s, bool reconnect) {
  VeskCmdUserInfo info;
  info.mutable_cmdhead()->set_cmdtype(CMD_UserInfo);
  info.mutable_cmdhead()->set_msgtype(MSG_TYPE_Msg);
  info.set_useruuid(s.user.uuid);
  info.set_clientuuid(s.client.uuid);
  info.set_mainserviceid(1);
  info.set_maindataserviceid(1);
  info.set_clientid(s.client.id);
  info.set_userid(static_cast<int32_t>(s.user.id));
  // A GUI program that links again still has its client logged in and its
  // drives mounted (a second mount would unmount the drive): it only gets a
  // tree refresh per drive, for what it missed meanwhile.
  if (!reconnect) PushTo(s, kLinkControl2, CMD_UserInfo, info.SerializeAsString());
  // One mount per group the user belongs to, or on a reconnect one refresh per group.
  for (const GroupRow& group : store_.GroupsOfUser(s.user.id)) {
    if (reconnect) {
      PushRefresh(s, group);
    } else {
      PushMount(s, group);
    }
  }
}

void SimServer::PushRefresh(Session& s, const GroupRow& group) {
  VeskCmdRequireUpdateLocalDirTree refresh;
  FillNoticeHead(refresh.mutable_cmdhead(), CMD_RequireUpdateLocalDirTree, group, nullptr,
                 Sender{});
  refresh.set_driveno(group.letter);
  refresh.set_groupid(static_cast<int32_t>(group.id));
  refresh.set_groupuuid(group.uuid);
  PushTo(s, kLinkControl2, CMD_RequireUpdateLocalDirTree, refresh.SerializeAsString());
}

ResultCode SimServer::Attach(const std::string& user, const std::string& client, bool reconnect,
                             PushSink* sink, int64_t* session) {
  // Names are checked before the lock is taken; the test shows "../pc" refused this way with
  // kVeskError.
  if (!IsPlainName(user) || !IsPlainName(client) || sink == nullptr) return kVeskError;
  std::lock_guard<std::mutex> lock(mu_);
  try {
    auto t = store_.Begin();
    const std::optional<UserRow> found = store_.FindUser(user);
    // Returning here drops the transaction uncommitted.
    if (!found) return kVeskUserOrPasswordError;
    // The same user and client name give the same client row across links, so the client id and
    // uuid survive relinking.
    const ClientRow row = store_.ClientFor(*found, client);
    t->commit();
    // A client that links again replaces its old link.
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.client.id == row.id) {
        // The old link's sink is dropped first, then its locks are freed with notices to the
        // others, then what was asked of it is forgotten so those pieces can be asked again; the
        // loop breaks at once because erase invalidated the iterator.
        it->second.sink->Drop();
        FreeLocksOf(it->second);
        ForgetAskedOf(it->first);
        sessions_.erase(it);
        break;
      }
    }
    // Ids come from next_session_, which starts at 1 and only grows, so no id is reused and 0
    // never names a session.
    Session& s = sessions_[next_session_];
    s.id = next_session_++;
    s.user = *found;
    s.client = row;
    s.sink = sink;
    *session = s.id;
    // Any exception from the store or from the pushes lands in the catch and refuses the link.
    PushLogin(s, reconnect);
  } catch (const std::exception& e) {
    platform::DebugOutput(kTag, "link of %s refused: %s", client.c_str(), e.what());
    return kVeskError;
  }
  return kVeskOk;
}

// All the client's locks are cleared and committed before any notice goes out, so changes are
// committed before they are told; items or groups gone in the meantime are skipped.
void SimServer::FreeLocksOf(const Session& s) {
  auto t = store_.Begin();
  const std::vector<int64_t> items = store_.LocksOfClient(s.client.id);
  for (int64_t item : items) store_.ClearLock(item);
  t->commit();
  for (int64_t id : items) {
    const std::optional<ItemRow> item = store_.ItemById(id);
    if (!item) continue;
    const std::optional<GroupRow> group = store_.GroupById(item->group_id);
    if (!group) continue;
    VeskMsgFileLock m;
    FillNoticeHead(m.mutable_cmdhead(), MSG_FileLock, *group, &*item,
                   Sender{s.client.uuid, s.client.id});
    m.set_lock(0);
    m.set_lockerid(0);
    // The freeing session itself is left out; the notice carries lock 0 and locker 0.
    Notify(group->id, s.id, MSG_FileLock, m.SerializeAsString());
  }
}

void SimServer::Detach(int64_t session) {
  std::lock_guard<std::mutex> lock(mu_);
  Session* s = FindSession(session);
  // An unknown or already detached session is ignored, so a second Detach does nothing.
  if (s == nullptr) return;
  try {
    // A failure to free locks is only logged: the session is still removed below.
    FreeLocksOf(*s);
  } catch (const std::exception& e) {
    platform::DebugOutput(kTag, "locks of %s not freed: %s", s->client.name.c_str(), e.what());
  }
  ForgetAskedOf(session);
  sessions_.erase(session);
  Touch();
}

// Rules are tried in list order. A rule matches when its code is -1 or equal and its client is
// empty or equal. A positive count drops by one per match, while -1 never changes, so such a rule
// applies for ever.
const FaultRule* SimServer::MatchFault(const Session& s, int code) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->code != -1 && it->code != code) continue;
    if (!it->client.empty() && it->client != s.client.name) continue;
    if (it->remaining > 0) --it->remaining;
    return &*it;
  }
  return nullptr;
}

ServerAnswer SimServer::Handle(int64_t session, uint8_t channel, const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  ServerAnswer answer;
  Session* s = FindSession(session);
  if (s == nullptr ||
      (channel != kLinkControl1 && channel != kLinkData1 && channel != kLinkData3)) {
    answer.kind = ServerAnswer::Kind::kDrop;
    return answer;
  }
  Touch();
  VeskCmdCode code = CMD_Status;
  if (ReadCmdCode(message.data(), message.size(), &code) != kVeskOk) {
    // An unreadable head is recorded as -1 and answered VESK2_ERROR without reaching any handler.
    s->received.push_back(-1);
    answer.reply = StatusReply(VESK2_ERROR);
    ++in_flight_;
    return answer;
  }
  s->received.push_back(code);
  std::optional<FaultRule> fault;
  if (const FaultRule* rule = MatchFault(*s, code)) {
    // The rule is copied before erase_if runs, because erasing moves the vector's elements and
    // would leave the pointer dangling; a rule whose count reached 0 is removed, so "refuse 12 1"
    // spoils exactly one request.
    fault = *rule;
    std::erase_if(faults_, [](const FaultRule& r) { return r.remaining == 0; });
  }
  if (fault) {
    // Refuse, busy, drop, nostatus and code answer without Dispatch, so the request changes
    // nothing; slow and silent fall through and the request still takes effect.
    switch (fault->action) {
      case FaultRule::Action::kRefuse:
        answer.reply = StatusReply(fault->value);
        ++in_flight_;
        return answer;
      case FaultRule::Action::kBusy:
        answer.reply = StatusReply(VESK2_NET_ERROR);
        ++in_flight_;
        return answer;
      case FaultRule::Action::kDrop:
        answer.kind = ServerAnswer::Kind::kDrop;
        return answer;
      case FaultRule::Action::kSlow:
        answer.delay_ms = static_cast<uint32_t>(fault->value);
        break;
      case FaultRule::Action::kSilent:
        answer.kind = ServerAnswer::Kind::kSilent;
        break;
      case FaultRule::Action::kNoStatus:
      case FaultRule::Action::kOtherCode: {
        VeskRetStatus reply;
        const bool other = fault->action == FaultRule::Action::kOtherCode;
        // With code, the head carries fault->value (14 reads as CMD_RenameFile in the test); with
        // nostatus it keeps the request's own code and no status is set.
        reply.mutable_cmdhead()->set_cmdtype(static_cast<VeskCmdCode>(other ? fault->value : code));
        reply.mutable_cmdhead()->set_msgtype(MSG_TYPE_RpcRet);
        if (other) reply.mutable_status()->set_status(VESK2_SUCCESS);
        // Serialized partially so that a reply missing its status still comes out.
        answer.reply = reply.SerializePartialAsString();
        ++in_flight_;
        return answer;
      }
    }
  }
  try {
    answer.reply = Dispatch(*s, code, message);
  } catch (const std::exception& e) {
    platform::DebugOutput(kTag, "request %d of %s failed: %s", static_cast<int>(code),
                          s->client.name.c_str(), e.what());
    // A handler that throws is answered VESK2_ERROR and the exception is logged.
    answer.reply = StatusReply(VESK2_ERROR);
  }
  // Only replies are counted: a silent answer sends nothing and a drop ends the link, so neither
  // is followed by AnswerSent.
  if (answer.kind == ServerAnswer::Kind::kReply) ++in_flight_;
  return answer;
}

void SimServer::AnswerSent() {
  std::lock_guard<std::mutex> lock(mu_);
  // Kept at zero or above, so an extra AnswerSent cannot make the count negative.
  if (in_flight_ > 0) --in_flight_;
  Touch();
}

void SimServer::PushAnswered(int64_t session, const std::string& reply) {
  std::lock_guard<std::mutex> lock(mu_);
  Session* s = FindSession(session);
  if (s == nullptr) return;
  // unanswered has the same floor; lowering it first lets PumpOutbox push one more piece into the
  // slot just freed.
  if (s->unanswered > 0) --s->unanswered;
  try {
    PumpOutbox(*s);
  } catch (const std::exception& e) {
    platform::DebugOutput(kTag, "pieces of %s not pushed: %s", s->client.name.c_str(), e.what());
  }
  // An empty answer means the GUI program could not hand the push over.
  VeskRetStatus status;
  // The nth answer pairs with the nth pushed code, and answers beyond the pushes pair with 0.
  // After a login that pushed CMD_UserInfo and then CMD_Mount, the first parsed answer is recorded
  // as (CMD_UserInfo, its status). An empty answer is not recorded but has still freed a slot
  // above.
  if (!reply.empty() && status.ParsePartialFromString(reply)) {
    s->acks.emplace_back(s->pushed.size() > s->acks.size() ? s->pushed[s->acks.size()] : 0,
                         status.status().status());
  }
  Touch();
}

bool SimServer::quit_requested() const {
  std::lock_guard<std::mutex> lock(mu_);
  return quit_;
}

std::string SimServer::Dispatch(Session& s, int code, const std::string& message) {
  // Messages that peers send on data channels (MSG_PeerPostData, MSG_PeerPostFileInfo) go through
  // this switch alongside the commands.
  switch (code) {
    case CMD_CreateFile:
      return CreateFile(s, message);
    case CMD_DeleteFile:
      return DeleteFile(s, message);
    case CMD_RenameFile:
      return RenameFile(s, message);
    case CMD_SetFileSize:
      return SetFileSize(s, message);
    case CMD_SetVeskFlags:
      return SetVeskFlags(s, message);
    case CMD_CreateDiffFile:
      return CreateDiffFile(s, message);
    case CMD_GetAcl:
      return GetAcl(s, message);
    case CMD_SetAcl:
      return SetAcl(s, message);
    case CMD_GetDiffFiles:
      return GetDiffFiles(s, message);
    case CMD_GetDirTree2:
      return GetDirTree2(s, message);
    case CMD_FileLock:
      return FileLock(s, message);
    case CMD_PeerGetFile:
      return PeerGetFile(s, message);
    case CMD_PeerRemoveRequest:
      return PeerRemoveRequest(s, message);
    case MSG_PeerPostData:
      return PeerPostData(s, message);
    case MSG_PeerPostFileInfo:
      return PeerPostFileInfo(s, message);
    case CMD_Unmount:
      return Unmount(s, message);
    case CMD_FileHistory:
      return FileHistory(s, message);
    case CMD_Status:  // a code the schema does not list reads as this
      return StatusReply(VESK2_UNKNOWN_CMD);
    default:
      return StatusReply(VESK2_SUCCESS);  // recorded above
  }
}

}  // namespace vesk::sim
