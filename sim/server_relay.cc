/*
 * Relays client requests to a server over a Unix-socket link and hands the server's pushes back to
 * the client. WayOf sorts each request into one of three ways: answered here, sent and
 * acknowledged once written (at most kOneWayWindow unanswered), or sent and waited for. The linker
 * thread (Run, LinkOnce) connects and sends a hello. It then reads frames: a reply wakes the Relay
 * registered under its sequence or frees a window slot, and a push goes to the control2 or data2
 * queue, which its Deliver thread forwards to SimChannels::Push before sending the client's reply
 * back. mu_ guards link state and waiter tables, write_mu_ keeps each frame whole on the socket,
 * and generation_ makes sure a write never lands on a link other than the one it was meant for.
 */
#include "sim/server_relay.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>

#include "platform/app_data.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"
#include "sim/server/link_frame.h"
#include "sim/server/names.h"
#include "sim/server/replies.h"
#include "sim/server/unix_socket.h"

namespace vesk::sim {
namespace {

constexpr char kTag[] = "sim";
// Pause between link attempts, slept by Run in 20 ms steps so that Stop ends it early.
constexpr uint32_t kRelinkPauseMs = 200;
// How long Deliver lets the client take over a push before it sends back an empty reply.
constexpr uint32_t kPushWaitMs = 120000;

// Unset yields an empty string, so callers treat unset and empty alike.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// False when stat fails or the path names something other than a directory.
bool FolderExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Values for the second argument of Parses.
constexpr bool kUnanswered = true;
constexpr bool kAnyType = false;

// True when `request` parses as a `Message` and, if `unanswered`, is of type
// MSG_TYPE_Msg.
template <typename Message>
bool Parses(const std::string& request, bool unanswered) {
  Message message;
  return ParseMessage(request.data(), request.size(), &message) == kVeskOk &&
         (!unanswered || message.cmdhead().msgtype() == MSG_TYPE_Msg);
}

}  // namespace

// Both the channel and the code must match a branch: a MSG_TYPE_Msg post on data1 has a matching
// code but the wrong channel, so it goes to the server and waits. A code that cannot be read also
// goes to the server.
RelayWay WayOf(Channel channel, const std::string& request) {
  VeskCmdCode code = CMD_Status;
  if (ReadCmdCode(request.data(), request.size(), &code) != kVeskOk) return RelayWay::kServer;
  bool one_way = false;
  if (channel == Channel::kData3 && code == MSG_PeerPostData) {
    one_way = Parses<VeskMsgPeerPostData>(request, kUnanswered);
  } else if (channel == Channel::kControl1 && code == CMD_PeerGetFile) {
    one_way = Parses<VeskCmdPeerGetFile>(request, kUnanswered);
  } else if (channel == Channel::kData1 && code == MSG_PeerPostFileInfo) {
    // The ranges a client offers once a download is complete.
    one_way = Parses<VeskMsgPeerPostFileInfo>(request, kUnanswered);
  } else if (channel == Channel::kControl1 && code == CMD_PeerRemoveRequest) {
    // The GUI program answers it and the client does not read the answer;
    // the server still drops the pieces it owes for the file.
    one_way = Parses<VeskCmdPeerRemoveRequest>(request, kAnyType);
  } else if (channel == Channel::kControl1 &&
             ((code == CMD_SendStatusMsg && Parses<VeskCmdSendStatusMsg>(request, kAnyType)) ||
              (code == CMD_VeskFileError && Parses<VeskCmdFileError>(request, kAnyType)))) {
    // Reports for the user (a status, a file the driver could not serve):
    // the server keeps nothing of them.
    return RelayWay::kHere;
  }
  // False when the body did not parse as its code's message, or when its type called for an
  // answer.
  return one_way ? RelayWay::kOneWay : RelayWay::kServer;
}

// "inprocess" leaves socket empty for Start to fill in. Any other non-empty value is taken as a
// socket path.
std::optional<RelayConfig> RelayConfigFromEnvironment() {
  const std::string where = Env("VESK_SIM_SERVER");
  if (where.empty() || where == "none") return std::nullopt;
  RelayConfig config;
  if (where == "inprocess") {
    config.in_process = true;
  } else {
    config.socket = where;
  }
  if (const std::string user = Env("VESK_SIM_USER"); !user.empty()) config.user = user;
  if (const std::string client = Env("VESK_SIM_CLIENT"); !client.empty()) config.client = client;
  if (const std::string wait = Env("VESK_SIM_RELAY_WAIT_MS"); !wait.empty()) {
    // Digits only: text that is not a number gives 0, and then each wait for an answer or for
    // window room ends at its first check.
    config.answer_wait_ms = static_cast<uint32_t>(std::strtoul(wait.c_str(), nullptr, 10));
  }
  return config;
}

// channels_ is not owned and must outlive the relay, since the Deliver threads call Push on it.
ServerRelay::ServerRelay(RelayConfig config, SimChannels* channels)
    : config_(std::move(config)), channels_(channels) {}

// A relay destroyed without an explicit Stop still ends and joins its threads here.
ServerRelay::~ServerRelay() { Stop(); }

bool ServerRelay::Start() {
  if (config_.in_process) {
    const std::string app_data = platform::ApplicationDataPath();
    const std::string folder = app_data + "/VeskSim";
    if (app_data.empty() || !platform::CreateFolder(folder)) {
      platform::DebugOutput(kTag, "no folder for the in-process server");
      return false;
    }
    // A throwing SimServer constructor makes Start fail before any thread is started.
    try {
      local_server_ = std::make_unique<SimServer>(folder);
    } catch (const std::exception& e) {
      platform::DebugOutput(kTag, "in-process server: %s", e.what());
      return false;
    }
    local_links_ = std::make_unique<LinkServer>(local_server_.get());
    if (!local_links_->Start(folder)) return false;
    // The relay links to the LinkServer's socket in that same folder.
    config_.socket = folder + "/server.sock";
  }
  control2_pusher_ = std::thread(&ServerRelay::Deliver, this, Channel::kControl2, &control2_);
  data2_pusher_ = std::thread(&ServerRelay::Deliver, this, Channel::kData2, &data2_);
  // Start does not wait for the first link: until it is up, fd_ is -1 and Relay answers with
  // VESK2_NET_ERROR.
  linker_ = std::thread(&ServerRelay::Run, this);
  return true;
}

// stop_ is set first so that every loop and wait predicate sees it. shutdown rather than close
// wakes the linker's read while the linker still owns the fd and closes it itself.
void ServerRelay::Abort() {
  stop_.store(true);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }
  FailWaiters();
}

// The linker is joined before the queues close, so nothing is Put after Close. The in-process
// server goes last, once nothing can link to it.
void ServerRelay::Stop() {
  Abort();
  if (linker_.joinable()) linker_.join();
  control2_.Close();
  data2_.Close();
  if (control2_pusher_.joinable()) control2_pusher_.join();
  if (data2_pusher_.joinable()) data2_pusher_.join();
  if (local_links_) local_links_->Stop();
  local_links_.reset();
  local_server_.reset();
}

void ServerRelay::Run() {
  bool linked_before = false;
  while (!stop_.load()) {
    // LinkOnce is false only when connect fails, so every hello after the first successful connect
    // starts with "1".
    if (LinkOnce(linked_before)) linked_before = true;
    // Requests of the link that ended can get no reply on a new one, so they are failed now.
    FailWaiters();
    // Wait a little before linking again, ending early on Stop.
    for (uint32_t waited = 0; waited < kRelinkPauseMs && !stop_.load(); waited += 20) {
      platform::GetClock().SleepMs(20);
    }
  }
}

bool ServerRelay::LinkOnce(bool reconnect) {
  const int fd = ConnectUnix(config_.socket);
  if (fd < 0) return false;
  const std::string hello =
      std::string(reconnect ? "1 " : "0 ") + config_.user + " " + config_.client;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd_ = fd;
    // Bumped together with fd_: a Send tagged with an older generation writes nothing on this
    // link.
    generation = ++generation_;
  }
  // A failed hello write shuts the socket, so the read below ends and the relay links again.
  Send(generation, EncodeLinkFrame(LinkKind::kHello, 0, 0, hello));
  auto stop = [this] { return stop_.load(); };
  LinkFrame frame;
  for (;;) {
    const LinkRead got = ReadLinkFrame(fd, stop, &frame);
    if (got == LinkRead::kBad) platform::DebugOutput(kTag, "bad frame from the server: relinking");
    if (got != LinkRead::kFrame) break;
    // A sequence found in neither table, for example that of a Relay that timed out and removed
    // its waiter, is dropped.
    if (frame.kind == LinkKind::kReply) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = waiters_.find(frame.sequence);
      if (it != waiters_.end()) {
        // Set under mu_, the same lock Relay holds while its predicate reads done.
        it->second->done = true;
        it->second->reply = std::move(frame.message);
        waiters_.erase(it);
        answered_.notify_all();
      } else if (unanswered_.erase(frame.sequence) != 0) {
        answered_.notify_all();  // room in the window
      }
      continue;
    }
    // Only pushes on control2 and data2 are accepted. Any other frame ends this link, and Run
    // links again.
    if (frame.kind != LinkKind::kPush ||
        (frame.channel != kLinkControl2 && frame.channel != kLinkData2)) {
      platform::DebugOutput(kTag, "frame of kind %d on channel %d from the server: relinking",
                            static_cast<int>(frame.kind), frame.channel);
      break;
    }
    // Tagged with this link's generation, so Deliver's reply is written only if this link is still
    // up.
    PushItem item{generation, frame.sequence, std::move(frame.message)};
    (frame.channel == kLinkControl2 ? control2_ : data2_).Put(std::move(item));
  }
  {
    // write_mu_ before mu_, the same order as in Send. No write is then in progress on fd, and a
    // later Send sees fd_ = -1.
    std::lock_guard<std::mutex> write_lock(write_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    fd_ = -1;
    close(fd);
  }
  return true;
}

// Each waiting Relay gets a network-error status. Clearing unanswered_ wakes window waiters, which
// then find fd_ < 0 or stop_ and fail.
void ServerRelay::FailWaiters() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [sequence, waiter] : waiters_) {
    waiter->done = true;
    waiter->reply = StatusReply(VESK2_NET_ERROR);
  }
  waiters_.clear();
  unanswered_.clear();
  answered_.notify_all();
}

bool ServerRelay::Send(uint64_t generation, std::string_view frame, std::string_view rest) {
  std::lock_guard<std::mutex> write_lock(write_mu_);
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A frame meant for an earlier link is discarded here.
    if (generation != generation_) return false;
    fd = fd_;
  }
  if (fd < 0) return false;
  // Both parts under the write lock: no other frame comes between them.
  if (!WriteAllBytes(fd, frame) || !WriteAllBytes(fd, rest)) {
    // After a partial write the stream cannot be resynchronised, so the link is ended and the
    // linker relinks.
    shutdown(fd, SHUT_RDWR);
    return false;
  }
  return true;
}

// The wait predicate also accepts stop_ or a lost link, so those end the wait for room at once.
std::string ServerRelay::SendOneWay(Channel channel, const std::string& request) {
  uint64_t sequence = 0;
  uint64_t generation = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A server that stops answering holds the client here no longer than it
    // would have waited for an answer of its own.
    const bool room = answered_.wait_for(
        lock, std::chrono::milliseconds(config_.answer_wait_ms),
        [&] { return stop_.load() || fd_ < 0 || unanswered_.size() < kOneWayWindow; });
    // Rechecked because the predicate may have been satisfied by a lost link or stop_ rather than
    // by room.
    if (!room || fd_ < 0 || stop_.load()) return StatusReply(VESK2_NET_ERROR);
    sequence = next_sequence_++;
    generation = generation_;
    // Counted before the write, so a reply that arrives immediately finds its slot.
    unanswered_.insert(sequence);
  }
  const bool sent = Send(
      generation,
      EncodeLinkHeader(LinkKind::kRequest, static_cast<uint8_t>(channel), sequence, request.size()),
      request);
  // The slot is given back and any message waiting for room is woken.
  if (!sent) {
    std::lock_guard<std::mutex> lock(mu_);
    unanswered_.erase(sequence);
    answered_.notify_all();
    return StatusReply(VESK2_NET_ERROR);
  }
  // Success, whatever the server later answers to this sequence.
  return StatusReply(VESK2_SUCCESS);
}

std::optional<std::string> ServerRelay::Relay(Channel channel, const std::string& request) {
  switch (WayOf(channel, request)) {
    case RelayWay::kHere:
      return StatusReply(VESK2_SUCCESS);
    case RelayWay::kOneWay:
      return SendOneWay(channel, request);
    case RelayWay::kServer:
      break;
  }
  // The waiter lives on this stack frame. Its entry is erased, under mu_, by the linker, by
  // FailWaiters or by the timeout below before this function returns.
  Waiter waiter;
  uint64_t sequence = 0;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0 || stop_.load()) return StatusReply(VESK2_NET_ERROR);
    sequence = next_sequence_++;
    generation = generation_;
    waiters_[sequence] = &waiter;
  }
  // The result is ignored: a failed or stale write means the link is ending, and FailWaiters then
  // completes this waiter with a network error.
  Send(
      generation,
      EncodeLinkHeader(LinkKind::kRequest, static_cast<uint8_t>(channel), sequence, request.size()),
      request);
  std::unique_lock<std::mutex> lock(mu_);
  answered_.wait_for(lock, std::chrono::milliseconds(config_.answer_wait_ms),
                     [&] { return waiter.done; });
  if (!waiter.done) {
    // Removed so that a late reply finds nothing. The caller then sends no reply at all.
    waiters_.erase(sequence);
    return std::nullopt;
  }
  return waiter.reply;
}

std::string ServerRelay::PrepareMount(const std::string& message) {
  VeskCmdMount mount;
  const std::string app_data = platform::ApplicationDataPath();
  // A mount that does not parse, or a missing app-data path, leaves the message unchanged.
  if (!mount.ParsePartialFromString(message) || app_data.empty()) return message;
  // The GUID comes from the server: only a well-formed one becomes a path.
  const std::optional<std::string> uuid = NormalizeUuid(mount.groupuuid());
  if (!uuid) {
    platform::DebugOutput(kTag, "mount with a malformed group GUID passed on as it came");
    return message;
  }
  const std::string folder = app_data + "/Vesk/" + *uuid;
  // Checked before creation: the first mount for a GUID creates the folder and gets Format 1, and
  // a later mount of the same GUID gets Format 0.
  const bool fresh = !FolderExists(folder);
  if (fresh && !platform::CreateFolder(folder)) {
    platform::DebugOutput(kTag, "cannot make the container folder");
    return message;
  }
  mount.set_containerpath(folder);
  mount.set_format(fresh ? 1 : 0);
  // Re-serialised, so the client receives the added path and format.
  return mount.SerializeAsString();
}

// One thread per push channel, so each channel's pushes reach the client in arrival order.
void ServerRelay::Deliver(Channel channel, BlockingQueue<PushItem>* queue) {
  while (std::optional<PushItem> item = queue->Take()) {
    VeskCmdCode code = CMD_Status;
    (void)ReadCmdCode(item->message.data(), item->message.size(), &code);
    if (code == CMD_Mount) item->message = PrepareMount(item->message);
    std::string reply;
    // A failed push still sends a reply frame, with an empty body.
    if (channels_->Push(channel, item->message, kPushWaitMs, &reply) != kVeskOk) reply.clear();
    // Written only if the link the push came on is still up; otherwise Send drops it.
    Send(item->generation, EncodeLinkFrame(LinkKind::kPushReply, static_cast<uint8_t>(channel),
                                           item->sequence, reply));
  }
}

}  // namespace vesk::sim
