// The simulated server: what the GUI program's server side does for the
// clients linked to it. A link is a session of one user's client; the server
// answers its requests, tells the group's other clients what changed, serves
// file pieces, and takes one-line commands from tests on its control socket.
//
// One lock guards the whole server, so a request, its commit and the
// notifications it causes are one step that no other request interleaves
// with. Every change is committed before its answer or any notification is
// handed to a link. Pushes to one session go out in the order they were
// made, per channel.
#ifndef VESK_SIM_SERVER_SIM_SERVER_H_
#define VESK_SIM_SERVER_SIM_SERVER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proto/vesk_cmd_fwd.h"
#include "sim/server/notices.h"
#include "sim/server/server_store.h"
#include "util/result_code.h"

namespace vesk::sim {

// Channel numbers of the link (the order of the GUI channels).
inline constexpr uint8_t kLinkControl1 = 0;
inline constexpr uint8_t kLinkControl2 = 1;
inline constexpr uint8_t kLinkData1 = 2;
inline constexpr uint8_t kLinkData2 = 3;
inline constexpr uint8_t kLinkData3 = 4;

// Where a session's pushes go: the link that serves it.
class PushSink {
 public:
  virtual ~PushSink() = default;
  // Queues `message` for the client on kLinkControl2 or kLinkData2.
  virtual void Push(uint8_t channel, std::string message) = 0;
  // Ends the link (the "drop" fault).
  virtual void Drop() = 0;
};

struct ServerAnswer {
  enum class Kind { kReply, kSilent, kDrop };
  Kind kind = Kind::kReply;
  std::string reply;
  uint32_t delay_ms = 0;  // how long the link waits before sending the reply
};

// A test's order to misbehave, from the control line "fault".
struct FaultRule {
  // kNoStatus: a reply with the request's code and no status; kOtherCode: a
  // success whose head carries the code `value` instead of the request's.
  enum class Action { kSlow, kRefuse, kBusy, kDrop, kSilent, kNoStatus, kOtherCode };
  int code = -1;  // -1: every code
  Action action = Action::kSlow;
  int32_t value = 0;       // slow: milliseconds; refuse: the status; code: the code
  int32_t remaining = -1;  // requests it still applies to; -1 for ever
  std::string client;      // empty: every client
};

class SimServer {
 public:
  // Opens `folder`/server.db, seeding user "demo" with group "demo" on drive
  // V when the database is new (1 GiB, or VESK_SIM_DEMO_GIB GiB). Throws
  // SQLite::Exception when it cannot.
  explicit SimServer(const std::string& folder);
  ~SimServer();

  // Link up for `user`'s client `client`: pushes the user information and a
  // mount per membership; after a reconnect only a tree refresh per drive.
  // kVeskUserOrPasswordError for an unknown user, kVeskError for a bad name.
  [[nodiscard]] ResultCode Attach(const std::string& user, const std::string& client,
                                  bool reconnect, PushSink* sink, int64_t* session);
  // Link down: its locks are freed (the others are told) and its pending
  // pieces dropped.
  void Detach(int64_t session);
  // A request of the session on control1, data1 or data3.
  ServerAnswer Handle(int64_t session, uint8_t channel, const std::string& message);
  // The link has sent (or given up sending) the reply of an answer of kind
  // kReply.
  void AnswerSent();
  // The client's answer to a push arrived.
  void PushAnswered(int64_t session, const std::string& reply);

  // One control line; the answer line (see server_control.cc).
  std::string Control(const std::string& line);
  bool quit_requested() const;

 private:
  struct Session {
    int64_t id = 0;
    UserRow user;
    ClientRow client;
    PushSink* sink = nullptr;
    int64_t unanswered = 0;                         // pushes without the client's answer yet
    std::set<std::pair<int64_t, int64_t>> pending;  // (diff id, offset) not stored yet
    // (diff id, offset) stored and asked for, not pushed yet: a few go out
    // at a time, the next as the client answers, so a large file is never
    // held in memory whole.
    std::deque<std::pair<int64_t, int64_t>> outbox;
    std::vector<std::pair<int, int>> acks;          // (code, status) of answered pushes
    std::vector<int> pushed;                        // codes pushed, in order
    std::vector<int> received;                      // codes of requests, in order
    // Groups whose tree this link asked for: the first ask per group is
    // when the client's drive is mounted and can answer queries.
    std::set<int64_t> trees_asked;
  };
  struct Request;  // one request being handled (file_requests.cc)

  // Everything below runs with mu_ held.
  void PushTo(Session& s, uint8_t channel, int code, std::string message);
  // Pushes `message` on control2 to every session of the group's members but
  // `except` (0: none).
  void Notify(int64_t group_id, int64_t except, int code, const std::string& message);
  void PushLogin(Session& s, bool reconnect);
  void PushMount(Session& s, const GroupRow& group);
  // A tree refresh of the group's drive (code 199).
  void PushRefresh(Session& s, const GroupRow& group);
  // The group's whole tree, pushed as VeskCmdUpdateLocalDirTree.
  // With `lie` one more file record whose length lies (length_lies.h).
  void PushTree(Session& s, const GroupRow& group, const std::string& lie = "");
  void Touch();
  Session* FindSession(int64_t id);
  Session* FindSessionByClient(const std::string& name);
  const FaultRule* MatchFault(const Session& s, int code);
  void FreeLocksOf(const Session& s);
  void DeliverPending(int64_t diff_id, int64_t offset, const std::string& data);
  // With `overrun` the data field states more bytes than the message holds.
  void PushPiece(Session& s, const DiffRow& diff, const ItemRow& master, int64_t offset,
                 const std::string& data, bool overrun = false);
  // Pushes pieces of the outbox while fewer than kPieceWindow pushes wait
  // for the client's answer.
  void PumpOutbox(Session& s);

  std::string Dispatch(Session& s, int code, const std::string& message);
  std::string CreateFile(Session& s, const std::string& message);
  std::string DeleteFile(Session& s, const std::string& message);
  std::string RenameFile(Session& s, const std::string& message);
  std::string SetFileSize(Session& s, const std::string& message);
  std::string SetVeskFlags(Session& s, const std::string& message);
  std::string SetDiffFlags(const GroupRow& group, int64_t diff_id, int32_t flags, bool clear);
  std::string CreateDiffFile(Session& s, const std::string& message);
  std::string GetAcl(Session& s, const std::string& message);
  std::string SetAcl(Session& s, const std::string& message);
  std::string GetDiffFiles(Session& s, const std::string& message);
  std::string GetDirTree2(Session& s, const std::string& message);
  std::string FileLock(Session& s, const std::string& message);
  std::string PeerGetFile(Session& s, const std::string& message);
  std::string PeerRemoveRequest(Session& s, const std::string& message);
  std::string PeerPostData(Session& s, const std::string& message);
  std::string Unmount(Session& s, const std::string& message);
  // The file's versions; remembers the inode number the client gave.
  std::string FileHistory(Session& s, const std::string& message);
  // Orders the client to copy the file's `version` (code 211); "error no
  // history" until the client asked for the file's history.
  std::string PushVersionCopy(Session& s, const GroupRow& group, const ItemRow& item,
                              int32_t version);
  // Peer path (peer_requests.cc): pieces the server lacks are asked of a
  // member that holds them.
  std::string PeerPostFileInfo(Session& s, const std::string& message);
  // Asks the linked members of the diff's group (but `except`; only `only`
  // when not 0) which ranges they hold.
  void AskHolders(const DiffRow& diff, int64_t except, int64_t only);
  // The diff files the session's client made and the server still lacks
  // pieces of (superseded ones aside) in `group_id`: asked of it again, as
  // their pieces asked of an earlier link or an earlier run of the server
  // may never come.
  void AskCreatorAgain(Session& s, int64_t group_id);
  // Pieces asked of the session are no longer awaited (its link ended).
  void ForgetAskedOf(int64_t session);
  // A holder's piece the server asked for: stored and passed on. False when
  // it was not asked for.
  bool TakeAskedPiece(Session& s, const VeskMsgPeerPostData& cmd);
  // Pushes one piece, as the piece faults of code 1119 say.
  void PushPieceWithFaults(Session& s, const DiffRow& diff, const ItemRow& master, int64_t offset,
                           const std::string& data);
  std::string PeerControlLine(const std::vector<std::string>& w);
  std::string PieceFaultLine(const std::vector<std::string>& w);
  // Stores a piece of a diff file and, once its data is whole, marks it
  // complete and tells the group (except `except`) the new version.
  void StorePiece(const DiffRow& diff, int64_t offset, const std::string& data, int64_t except,
                  const Sender& sender);

  // Control lines (server_control.cc).
  std::string ControlLocked(const std::vector<std::string>& w);
  std::string AddGroupLine(const std::vector<std::string>& w);
  std::string TreeChangeLine(const std::vector<std::string>& w);
  std::string DeviceStateLine(const std::vector<std::string>& w);
  std::string FaultLine(const std::vector<std::string>& w);
  // "fault 104 cycle|duplicate|badname|noroot|overrun|namepast|hugelength
  // [<client>]": the next tree answer (to that client) is spoilt.
  std::string TreeFaultLine(const std::vector<std::string>& w);
  // "fault 37 longer|shorter|huge [<client>]": the next diff-file list (to
  // that client) states sizes its data does not have.
  std::string DiffListFaultLine(const std::vector<std::string>& w);
  // "push-tree <client> [<length lie>]".
  std::string PushTreeLine(const std::vector<std::string>& w);
  // "ls" and "tree": what a group holds, for people and tests.
  std::string ListingLine(const std::vector<std::string>& w);
  std::string WaitQuiet(uint32_t ms);
  std::string VersionCopyLine(const std::vector<std::string>& w);

  mutable std::mutex mu_;
  std::condition_variable moved_;
  ServerStore store_;
  std::map<int64_t, Session> sessions_;
  int64_t next_session_ = 1;
  std::vector<FaultRule> faults_;
  // Pieces asked of holders, (diff id, offset) -> the session asked; a
  // fresh request asks again.
  std::map<std::pair<int64_t, int64_t>, int64_t> asked_;
  // What was asked of each client ("<file id>:<offset>"), for tests.
  std::map<std::string, std::vector<std::string>> asked_log_;
  // The ranges each client asked for ("<file id>:<offset>:<len>"), for tests;
  // kept across the client's restarts.
  std::map<std::string, std::vector<std::string>> requested_log_;
  // Faults of the pieces pushed (code 1119).
  struct PieceFault {
    // kOverrun: first a copy whose data field states more bytes than the
    // message holds.
    enum class Kind { kShort, kMisaligned, kDuplicate, kDrop, kOverrun };
    Kind kind = Kind::kShort;
    int32_t remaining = -1;
    std::string client;
  };
  std::vector<PieceFault> piece_faults_;
  std::string tree_fault_;  // empty: the next tree answer is sound
  std::string tree_fault_client_;  // empty: whichever client asks first
  // The lie of the next diff-file list ("longer", "shorter", "huge"; empty:
  // none) and the client it is for (empty: whichever asks first).
  std::string diff_list_fault_;
  std::string diff_list_fault_client_;
  uint64_t last_activity_ms_ = 0;
  int in_flight_ = 0;  // requests being handled or waiting out a delay
  bool quit_ = false;
  // (client id, item id) -> the client's inode number of the file, from its
  // last history request.
  std::map<std::pair<int64_t, int64_t>, int32_t> history_inodes_;
};

// The client id and uuid the server gives changes made by "another device"
// through the control socket.
inline constexpr int64_t kOtherDeviceId = 1;
inline constexpr char kOtherDeviceUuid[] = "0000000000000000000000000000d0de";

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_SIM_SERVER_H_
