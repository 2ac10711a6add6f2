// Control lines of the simulated server, one command a line, one answer line:
//
//   ping                              -> pong
//   clients                           -> clients <n> <name>...   (linked now)
//   add-user <user>                   -> ok
//   add-group <group> <letter> <user>[:ro][,<user>[:ro]...] [<folder>:<kind>...]
//                                     -> ok; linked members get the mount
//   mkdir <group> <path> [quiet]                 another device's change:
//   write <group> <path> <size> <seed> [quiet]   a new version as a full copy
//   rename <group> <path> <new path> [quiet|lie] for write; "quiet" tells
//   delete <group> <path> [quiet]                nobody (a missed notice);
//                                     "lie" tells of a rename the server does not
//                                     make, unchecked (a folder into its own subtree)
//   lock <group> <path>               another device takes the file's lock
//   unlock <group> <path>             ... and gives it back; both -> ok, or
//                                     "error held <client id>" when another holds it
//   flags <group> <path> set|clear <bits> [diff]  the file's server flags change
//   access <group> <path> <user> <access>         the user's access entry changes
//   refresh <client>                  -> ok: a tree refresh per drive
//   push-tree <client> [overrun|namepast|hugelength]
//                                     -> ok: each drive's whole tree pushed; with a
//                                     word, one more record whose length lies
//                                     (length_lies.h)
//   logout <client>                   -> ok: unmount of all drives, ending the client
//   fault <code|*> slow <ms>|refuse <status>|busy|drop|silent|nostatus|code <code> [<n>]
//         [<client>]
//   fault 1119 short|misaligned|duplicate|drop|overrun [<n>] [<client>]
//                                     pieces pushed to clients: a half piece first,
//                                     a copy 512 bytes off first, twice, none, or
//                                     first a copy whose data length overruns the
//                                     message
//   peer-get <client> <file id> <offset> <len>   asks the client for a range
//   peer-query <client> <file id> <guid>         asks which ranges it holds
//   asked <client>                    -> asked <file id>:<offset>...  pieces asked of it
//   requested <client>                -> requested <file id>:<offset>:<len>...
//                                     the ranges the client asked for (167), across
//                                     its restarts
//   fault 104 cycle|duplicate|badname|noroot|overrun|namepast|hugelength [<client>]
//                                     the next tree answer (to that client) is
//                                     spoilt: records in a cycle, every record
//                                     twice, a refused name, no root, or one more
//                                     record whose length lies (length_lies.h)
//   fault 37 longer|shorter|huge [<client>]
//                                     the next diff-file list (to that client)
//                                     states each diff file two blocks longer than
//                                     its data, half as long, or 1 TiB long
//   clear-faults
//   quiet <ms>                        -> ok once nothing moved for that long
//   count <group>                     -> count <n>   items but the root
//   id <group> <path>                 -> id <n>      the item's server id
//   ls <group> [<path>]               -> "<path>: <n> items", then one entry per
//                                     child (a file: itself) by name
//   tree <group>                      -> "<group>: <n> items, <bytes> bytes", then
//                                     every item by path, depth first
//                                     An entry is "<d|f> <size> v<version>
//                                     id<server id> <path>"; entries are
//                                     separated by tabs (--ctl prints one a line)
//   acks <client>                     -> acks <code>:<status>...  answered pushes
//   received <client>                 -> received <code>...       its requests
//   version-copy <client> <group> <path> <version>
//                                     -> ok: the client is told to copy that
//                                     version (211); "error no history" until
//                                     it asked for the file's history
//   quit                              -> ok, then the server ends
//
// Paths are '/'-separated from the group's root ("docs/a.txt"). A word or
// part of one in double quotes keeps its spaces ("docs/my notes.txt"). A
// component written "hex:<digits>" is taken byte for byte, so a test can
// hand clients names they must refuse. Control lines come from tests and are trusted.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "proto/VeskCmd.pb.h"
#include "sim/server/control_words.h"
#include "sim/server/length_lies.h"
#include "sim/server/names.h"
#include "sim/server/seeded_bytes.h"
#include "sim/server/sim_server.h"

namespace vesk::sim {
namespace {

constexpr uint32_t kQuietLimitMs = 60000;
const Sender kOtherDevice{kOtherDeviceUuid, kOtherDeviceId};

template <typename T>
bool Number(const std::string& word, T* value) {
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value);
  return ec == std::errc() && end == word.data() + word.size();
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<FaultRule::Action> ActionFromName(const std::string& name) {
  if (name == "slow") return FaultRule::Action::kSlow;
  if (name == "refuse") return FaultRule::Action::kRefuse;
  if (name == "busy") return FaultRule::Action::kBusy;
  if (name == "drop") return FaultRule::Action::kDrop;
  if (name == "silent") return FaultRule::Action::kSilent;
  if (name == "nostatus") return FaultRule::Action::kNoStatus;
  if (name == "code") return FaultRule::Action::kOtherCode;
  return std::nullopt;
}

std::string Codes(const std::vector<int>& codes) {
  std::string out;
  for (int code : codes) out += " " + std::to_string(code);
  return out;
}

}  // namespace

std::string SimServer::Control(const std::string& line) {
  const std::optional<std::vector<std::string>> words = ControlWords(line);
  if (!words) return "error unclosed quote";
  const std::vector<std::string>& w = *words;
  if (w.empty()) return "error empty line";
  if (w[0] == "quiet") {
    uint32_t ms = 0;
    if (w.size() != 2 || !Number(w[1], &ms)) return "error expected: quiet <ms>";
    return WaitQuiet(ms);
  }
  std::lock_guard<std::mutex> lock(mu_);
  try {
    return ControlLocked(w);
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

std::string SimServer::WaitQuiet(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  platform::Clock& clock = platform::GetClock();
  const uint64_t give_up = clock.TickCount64() + kQuietLimitMs + ms;
  for (;;) {
    const uint64_t now = clock.TickCount64();
    bool settled = in_flight_ == 0;
    for (const auto& [id, s] : sessions_) settled = settled && s.unanswered == 0;
    if (settled && now - last_activity_ms_ >= ms) return "ok";
    if (now >= give_up) return "busy";
    const uint64_t wait = settled ? last_activity_ms_ + ms - now : ms;
    moved_.wait_for(lock, std::chrono::milliseconds(std::max<uint64_t>(wait, 1)));
  }
}

std::string SimServer::ControlLocked(const std::vector<std::string>& w) {
  const std::string& verb = w[0];
  if (verb == "ping") return "pong";
  if (verb == "quit") {
    quit_ = true;
    return "ok";
  }
  if (verb == "clients") {
    std::vector<std::string> names;
    for (const auto& [id, s] : sessions_) names.push_back(s.client.name);
    std::sort(names.begin(), names.end());
    std::string out = "clients " + std::to_string(names.size());
    for (const std::string& name : names) out += " " + name;
    return out;
  }
  if (verb == "add-user") {
    if (w.size() != 2 || !IsPlainName(w[1])) return "error expected: add-user <name>";
    if (store_.FindUser(w[1])) return "error exists";
    auto t = store_.Begin();
    store_.AddUser(w[1]);
    t->commit();
    return "ok";
  }
  if (verb == "add-group") return AddGroupLine(w);
  if (verb == "mkdir" || verb == "write" || verb == "rename" || verb == "delete") {
    return TreeChangeLine(w);
  }
  if (verb == "lock" || verb == "unlock" || verb == "flags" || verb == "access") {
    return DeviceStateLine(w);
  }
  if (verb == "fault" && (w.size() == 3 || w.size() == 4) && w[1] == "104" &&
      (w[2] == "cycle" || w[2] == "duplicate" || w[2] == "badname" || w[2] == "noroot" ||
       LengthLieFromName(w[2]))) {
    return TreeFaultLine(w);
  }
  if (verb == "fault" && w.size() >= 2 && w[1] == "37") return DiffListFaultLine(w);
  if (verb == "fault") return FaultLine(w);
  if (verb == "version-copy") return VersionCopyLine(w);
  if (verb == "peer-get" || verb == "peer-query" || verb == "asked" || verb == "requested") {
    return PeerControlLine(w);
  }
  if (verb == "clear-faults") {
    faults_.clear();
    piece_faults_.clear();
    tree_fault_.clear();
    tree_fault_client_.clear();
    diff_list_fault_.clear();
    diff_list_fault_client_.clear();
    return "ok";
  }
  if (verb == "count" || verb == "id") {
    if (w.size() != (verb == "count" ? 2u : 3u)) return "error expected: " + verb + " <group>";
    const std::optional<GroupRow> group = store_.FindGroup(w[1]);
    if (!group) return "error no group";
    if (verb == "count") return "count " + std::to_string(store_.CountItems(group->id));
    const auto parts = PathParts(w[2]);
    if (!parts) return "error bad path";
    int64_t at = group->root_id;
    for (const std::string& part : *parts) {
      const std::optional<ItemRow> child = store_.Child(at, part);
      if (!child) return "error no such item";
      at = child->id;
    }
    return "id " + std::to_string(at);
  }
  if (verb == "ls" || verb == "tree") return ListingLine(w);
  if (verb == "push-tree") return PushTreeLine(w);
  if (verb == "refresh" || verb == "logout" || verb == "acks" || verb == "received") {
    if (w.size() != 2) return "error expected: " + verb + " <client>";
    Session* s = FindSessionByClient(w[1]);
    if (s == nullptr) return "error not linked";
    if (verb == "acks") {
      std::string out = "acks";
      for (const auto& [code, status] : s->acks) {
        out += " " + std::to_string(code) + ":" + std::to_string(status);
      }
      return out;
    }
    if (verb == "received") return "received" + Codes(s->received);
    if (verb == "refresh") {
      for (const GroupRow& group : store_.GroupsOfUser(s->user.id)) PushRefresh(*s, group);
      return "ok";
    }
    VeskCmdUnmount m;
    m.mutable_cmdhead()->set_cmdtype(CMD_Unmount);
    m.mutable_cmdhead()->set_msgtype(MSG_TYPE_Msg);
    m.set_driveno(99);  // every drive
    m.set_exitapp(1);
    PushTo(*s, kLinkControl2, CMD_Unmount, m.SerializeAsString());
    return "ok";
  }
  return "error unknown command";
}

std::string SimServer::AddGroupLine(const std::vector<std::string>& w) {
  if (w.size() < 4 || !IsPlainName(w[1]) || w[2].size() != 1 || w[2][0] < 'A' || w[2][0] > 'Z') {
    return "error expected: add-group <group> <letter> <user>[:ro],... [<folder>:<kind>...]";
  }
  if (store_.FindGroup(w[1])) return "error exists";
  static constexpr int32_t kKindBits[] = {0x2, 0x800, 0x1000, 0x100, 0x2000, 0x10000};
  auto t = store_.Begin();
  const GroupRow group = store_.AddGroup(w[1], w[2][0] - 'A', 0, 1024);
  std::vector<int64_t> members;
  size_t start = 0;
  while (start <= w[3].size()) {
    size_t end = w[3].find(',', start);
    if (end == std::string::npos) end = w[3].size();
    std::string name = w[3].substr(start, end - start);
    int32_t rights = 0;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ":ro") == 0) {
      name.resize(name.size() - 3);
      rights = 1;
    }
    const std::optional<UserRow> user = store_.FindUser(name);
    if (!user) return "error no user " + name;  // rolls back
    store_.AddMember(group.id, user->id, rights);
    members.push_back(user->id);
    start = end + 1;
  }
  for (size_t i = 4; i < w.size(); ++i) {
    const size_t colon = w[i].rfind(':');
    int kind = -1;
    if (colon == std::string::npos || !Number(w[i].substr(colon + 1), &kind) || kind < 0 ||
        kind > 5 || colon == 0) {
      return "error bad special folder " + w[i];
    }
    ItemRow folder;
    folder.group_id = group.id;
    folder.uuid = ServerStore::NewUuid();
    folder.parent_id = group.root_id;
    folder.name = w[i].substr(0, colon);
    folder.ctime = NowSeconds();
    folder.fs_flags = kDirAttribute;
    folder.vesk_flags = 0x8 | kKindBits[kind];
    store_.InsertItem(folder);
  }
  t->commit();
  for (auto& [id, s] : sessions_) {
    for (const GroupRow& g : store_.GroupsOfUser(s.user.id)) {
      if (g.id == group.id) PushMount(s, g);
    }
  }
  return "ok";
}

std::string SimServer::TreeChangeLine(const std::vector<std::string>& w) {
  const std::string& verb = w[0];
  const size_t needed = verb == "write" ? 5 : verb == "rename" ? 4 : 3;
  const bool quiet = w.size() == needed + 1 && w.back() == "quiet";
  const bool lie = verb == "rename" && w.size() == needed + 1 && w.back() == "lie";
  if (w.size() != needed && !quiet && !lie) return "error wrong number of words";
  const std::optional<GroupRow> group = store_.FindGroup(w[1]);
  if (!group) return "error no group";
  const auto parts = PathParts(w[2]);
  if (!parts) return "error bad path";
  std::optional<ItemRow> parent = store_.ItemById(group->root_id);
  for (size_t i = 0; parent && i + 1 < parts->size(); ++i) {
    parent = store_.Child(parent->id, (*parts)[i]);
  }
  if (!parent || !parent->is_dir()) return "error no parent";
  std::optional<ItemRow> item = store_.Child(parent->id, parts->back());
  std::vector<std::pair<int, std::string>> notices;
  auto t = store_.Begin();
  if (verb == "mkdir" || (verb == "write" && !item)) {
    if (item) return "error exists";
    ItemRow created;
    created.group_id = group->id;
    created.uuid = ServerStore::NewUuid();
    created.parent_id = parent->id;
    created.name = parts->back();
    created.ctime = NowSeconds();
    created.fs_flags = verb == "mkdir" ? kDirAttribute : 0x20;
    created.id = store_.InsertItem(created);
    notices.emplace_back(MSG_CreateFile, CreateNotice(*group, created, *parent, kOtherDevice));
    item = created;
  } else if (!item) {
    return "error no such item";
  }
  std::optional<DiffRow> written;
  std::string bytes;
  if (verb == "write") {
    int64_t size = 0;
    uint64_t seed = 0;
    if (!Number(w[3], &size) || size < 0 || !Number(w[4], &seed) || item->is_dir()) {
      return "error expected: write <group> <path> <size> <seed> on a file";
    }
    bytes = SeededBytes(size, seed);
    DiffRow diff;
    diff.master_id = item->id;
    diff.uuid = ServerStore::NewUuid();
    diff.version = item->version + 1;
    diff.org_version = item->version;
    diff.diff_type = 1;
    diff.size = size;
    diff.ctime = NowSeconds();
    diff.complete = true;
    diff.id = store_.InsertDiff(diff);
    for (int64_t at = 0; at < size; at += kServerBlockSize) {
      store_.PutBlock(diff.id, at, bytes.substr(at, kServerBlockSize));
    }
    item->size = size;
    item->version = diff.version;
    store_.UpdateItem(*item);
    notices.emplace_back(MSG_SetVersion, SetVersionNotice(*group, *item, kOtherDevice));
    written = diff;
  } else if (verb == "rename") {
    const auto target = PathParts(w[3]);
    if (!target || item->id == group->root_id) return "error bad new path";
    std::optional<ItemRow> new_parent = store_.ItemById(group->root_id);
    for (size_t i = 0; new_parent && i + 1 < target->size(); ++i) {
      new_parent = store_.Child(new_parent->id, (*target)[i]);
    }
    if (!new_parent || !new_parent->is_dir()) return "error no new parent";
    if (lie) {
      // Told, not made: the store keeps the truth.
      ItemRow told = *item;
      told.name = target->back();
      told.parent_id = new_parent->id;
      notices.emplace_back(MSG_RenameFile,
                           RenameNotice(*group, told, *new_parent, item->name, kOtherDevice));
      t.reset();
      for (const auto& [code, message] : notices) Notify(group->id, 0, code, message);
      Touch();
      return "ok";
    }
    if (store_.IsInside(new_parent->id, item->id)) return "error into itself";
    if (const auto taken = store_.Child(new_parent->id, target->back());
        taken && taken->id != item->id) {
      return "error exists";
    }
    const std::string old_name = item->name;
    item->name = target->back();
    item->parent_id = new_parent->id;
    store_.UpdateItem(*item);
    notices.emplace_back(MSG_RenameFile,
                         RenameNotice(*group, *item, *new_parent, old_name, kOtherDevice));
  } else if (verb == "delete") {
    if (item->id == group->root_id) return "error the root stays";
    store_.DeleteSubtree(item->id);
    notices.emplace_back(MSG_DeleteFile, DeleteNotice(*group, *item, kOtherDevice));
  }
  t->commit();
  if (written) {
    for (int64_t at = 0; at < written->size; at += kServerBlockSize) {
      DeliverPending(written->id, at, bytes.substr(at, kServerBlockSize));
    }
  }
  if (!quiet) {
    for (const auto& [code, message] : notices) Notify(group->id, 0, code, message);
  }
  Touch();
  return "ok";
}

std::string SimServer::DeviceStateLine(const std::vector<std::string>& w) {
  const std::string& verb = w[0];
  const size_t needed = verb == "flags" ? 5 : verb == "access" ? 5 : 3;
  const bool diff = verb == "flags" && w.size() == 6 && w[5] == "diff";
  if (w.size() != needed && !diff) return "error wrong number of words";
  const std::optional<GroupRow> group = store_.FindGroup(w[1]);
  if (!group) return "error no group";
  const auto parts = PathParts(w[2]);
  if (!parts) return "error bad path";
  std::optional<ItemRow> item = store_.ItemById(group->root_id);
  for (size_t i = 0; item && i < parts->size(); ++i) item = store_.Child(item->id, (*parts)[i]);
  if (!item) return "error no such item";

  std::string notice;
  int code = 0;
  auto t = store_.Begin();
  if (verb == "lock" || verb == "unlock") {
    const bool take = verb == "lock";
    const std::optional<int64_t> holder = store_.LockHolder(item->id);
    if (holder && *holder != kOtherDeviceId) return "error held " + std::to_string(*holder);
    if (take == holder.has_value()) return "ok";  // nothing changes, nobody is told
    if (take) {
      store_.SetLock(item->id, kOtherDeviceId);
    } else {
      store_.ClearLock(item->id);
    }
    VeskMsgFileLock m;
    FillNoticeHead(m.mutable_cmdhead(), MSG_FileLock, *group, &*item, kOtherDevice);
    m.set_lock(take ? 1 : 0);
    m.set_lockerid(take ? kOtherDeviceId : 0);
    code = MSG_FileLock;
    notice = m.SerializeAsString();
  } else if (verb == "flags") {
    int32_t bits = 0;
    if ((w[3] != "set" && w[3] != "clear") || !Number(w[4], &bits)) {
      return "error expected: flags <group> <path> set|clear <bits> [diff]";
    }
    const bool clear = w[3] == "clear";
    item->vesk_flags = clear ? item->vesk_flags & ~bits : item->vesk_flags | bits;
    store_.UpdateItem(*item);
    VeskMsgSetVeskFlags m;
    FillNoticeHead(m.mutable_cmdhead(), MSG_SetVeskFlags, *group, &*item, kOtherDevice);
    m.set_veskflags(bits);
    m.set_clearflag(clear ? 1 : 0);
    m.set_difffile(diff ? 1 : 0);
    code = MSG_SetVeskFlags;
    notice = m.SerializeAsString();
  } else {
    const std::optional<UserRow> user = store_.FindUser(w[3]);
    int32_t access = 0;
    if (!user || !store_.IsMember(group->id, user->id) || !Number(w[4], &access)) {
      return "error expected: access <group> <path> <member> <access>";
    }
    store_.SetAce(AceRow{item->id, user->id, access});
    VeskCmdSetAcl m;
    FillNoticeHead(m.mutable_cmdhead(), MSG_SetAcl, *group, nullptr, kOtherDevice);
    code = MSG_SetAcl;
    notice = m.SerializeAsString();
  }
  t->commit();
  Notify(group->id, 0, code, notice);
  Touch();
  return "ok";
}

std::string SimServer::TreeFaultLine(const std::vector<std::string>& w) {
  tree_fault_ = w[2];
  tree_fault_client_ = w.size() == 4 ? w[3] : "";
  return "ok";
}

std::string SimServer::DiffListFaultLine(const std::vector<std::string>& w) {
  if ((w.size() != 3 && w.size() != 4) ||
      (w[2] != "longer" && w[2] != "shorter" && w[2] != "huge")) {
    return "error expected: fault 37 longer|shorter|huge [<client>]";
  }
  diff_list_fault_ = w[2];
  diff_list_fault_client_ = w.size() == 4 ? w[3] : "";
  return "ok";
}

std::string SimServer::PushTreeLine(const std::vector<std::string>& w) {
  if ((w.size() != 2 && w.size() != 3) || (w.size() == 3 && !LengthLieFromName(w[2]))) {
    return "error expected: push-tree <client> [overrun|namepast|hugelength]";
  }
  Session* s = FindSessionByClient(w[1]);
  if (s == nullptr) return "error not linked";
  for (const GroupRow& group : store_.GroupsOfUser(s->user.id)) {
    PushTree(*s, group, w.size() == 3 ? w[2] : "");
  }
  return "ok";
}

std::string SimServer::FaultLine(const std::vector<std::string>& w) {
  if (w.size() < 3) return "error expected: fault <code|*> <action> ...";
  if (w[1] == "1119") return PieceFaultLine(w);
  FaultRule rule;
  if (w[1] != "*" && (!Number(w[1], &rule.code) || rule.code < 0)) return "error bad code";
  const std::optional<FaultRule::Action> action = ActionFromName(w[2]);
  if (!action) return "error unknown fault";
  rule.action = *action;
  size_t next = 3;
  if (rule.action == FaultRule::Action::kSlow || rule.action == FaultRule::Action::kRefuse ||
      rule.action == FaultRule::Action::kOtherCode) {
    if (w.size() <= next || !Number(w[next], &rule.value) || rule.value < 0) {
      return "error " + w[2] + " needs a number";
    }
    if (rule.action == FaultRule::Action::kOtherCode && !VeskCmdCode_IsValid(rule.value)) {
      return "error unknown code";
    }
    ++next;
  }
  if (next < w.size() && Number(w[next], &rule.remaining)) {
    if (rule.remaining <= 0) return "error bad count";
    ++next;
  } else {
    rule.remaining = -1;
  }
  if (next < w.size()) rule.client = w[next++];
  if (next != w.size()) return "error too many words";
  faults_.push_back(rule);
  return "ok";
}

std::string SimServer::VersionCopyLine(const std::vector<std::string>& w) {
  int32_t version = 0;
  if (w.size() != 5 || !Number(w[4], &version) || version <= 0) {
    return "error expected: version-copy <client> <group> <path> <version>";
  }
  Session* s = FindSessionByClient(w[1]);
  if (s == nullptr) return "error not linked";
  const std::optional<GroupRow> group = store_.FindGroup(w[2]);
  if (!group) return "error no group";
  const auto parts = PathParts(w[3]);
  if (!parts) return "error bad path";
  std::optional<ItemRow> item = store_.ItemById(group->root_id);
  for (size_t i = 0; item && i < parts->size(); ++i) item = store_.Child(item->id, (*parts)[i]);
  if (!item || item->is_dir()) return "error no such item";
  return PushVersionCopy(*s, *group, *item, version);
}

}  // namespace vesk::sim
