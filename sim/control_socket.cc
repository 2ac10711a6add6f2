/*
 * Runs a line-based control socket for the simulator on a Unix stream socket. Its path comes from
 * VESK_SIM_CONTROL or the IPC folder. Start binds and listens, then starts a thread in Run, which
 * accepts one client at a time and serves it until it disconnects. Serve splits the input into
 * newline-ended commands, and Answer replies with one line each, using channels_, model_ and
 * script_. Stop sets stop_, joins the thread, then closes the listening socket. Both loops poll
 * with a short timeout so that stop_ is noticed.
 */
#include "sim/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/debug_log.h"
#include "platform/ipc_dir.h"

namespace vesk::sim {
namespace {

constexpr char kTag[] = "sim";
// Both poll loops wake at least this often, which bounds how long Stop waits for the thread.
constexpr int kPollMs = 100;
constexpr uint32_t kPushTimeoutMs = 10000;
// Unterminated input beyond 64 MiB ends the connection instead of growing the buffer without
// limit.
constexpr size_t kMaxLine = 64 * 1024 * 1024;

// Produces lowercase hex, two digits per byte, so the bytes 0x01 0xAB become "01ab".
std::string ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// Accepts either letter case. Odd length or any non-hex character gives nullopt, and an empty
// string gives an empty payload. For example, "4A" gives the single byte 0x4A.
std::optional<std::string> FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = hex[i + k];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    out.push_back(static_cast<char>(value));
  }
  return out;
}

// Loops over short writes. Any write error, including an interrupted one, returns false and ends
// the connection.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string ControlSocketPath() {
  const char* path = std::getenv("VESK_SIM_CONTROL");
  // An empty variable counts as unset.
  if (path != nullptr && *path != '\0') return path;
  return platform::IpcDirPath() + "/veskclientgui.sock";
}

bool ControlSocket::Start() {
  path_ = ControlSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so the path must be shorter than the field.
  if (path_.size() >= sizeof(address.sun_path)) {
    platform::DebugOutput(kTag, "control socket path too long");
    return false;
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  // A socket file left by a killed run would make bind fail, so it is removed first.
  unlink(path_.c_str());  // left by an earlier run that was killed
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listen_fd_, 4) != 0) {
    platform::DebugOutput(kTag, "cannot listen on the control socket: %s", std::strerror(errno));
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // The thread starts only once listening has succeeded, because Run polls listen_fd_.
  thread_ = std::thread(&ControlSocket::Run, this);
  return true;
}

void ControlSocket::Stop() {
  stop_.store(true);
  // The socket is closed only after the join, so Run never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
}

void ControlSocket::Run() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A timeout or a poll error just loops back to check stop_ again.
    if (poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Serving runs on this thread, so a second client waits in the backlog until the first
    // disconnects.
    Serve(fd);
    close(fd);
  }
}

void ControlSocket::Serve(int fd) {
  std::string buffer;
  char chunk[65536];
  while (!stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    // A read of zero means the peer closed; a negative read is an error. Either ends the
    // connection.
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    if (buffer.size() > kMaxLine) return;
    size_t end;
    // Several commands arriving in one read are answered in order, and a partial last line stays
    // buffered for the next read.
    while ((end = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (!WriteAll(fd, Answer(line) + "\n")) return;
    }
  }
}

// The verb is the text before the first space, and the rest of the line follows that space. For
// example, "push NAME 0a0b" gives the verb push, the channel NAME and the payload bytes 0x0A 0x0B.
std::string ControlSocket::Answer(const std::string& line) {
  const size_t space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "ping") return "pong";
  if (verb == "quit") {
    quit_.store(true);
    return "ok";
  }
  if (verb == "push") {
    const size_t split = rest.find(' ');
    const std::optional<Channel> channel = ChannelFromName(rest.substr(0, split));
    const std::optional<std::string> payload =
        FromHex(split == std::string::npos ? "" : rest.substr(split + 1));
    if (!channel || !payload) return "error bad push";
    std::string reply;
    // Every non-ok status from Push becomes the bare reply "failed".
    if (channels_->Push(*channel, *payload, kPushTimeoutMs, &reply) != kVeskOk) return "failed";
    return "reply " + ToHex(reply);
  }
  if (verb == "push-oversize") {
    const std::optional<Channel> channel = ChannelFromName(rest);
    if (!channel) return "error bad channel";
    std::string reply;
    // Sends an empty payload with the extra true argument, and the reply is hex-encoded like a
    // normal push.
    if (channels_->Push(*channel, "", kPushTimeoutMs, &reply, true) != kVeskOk) return "failed";
    return "reply " + ToHex(reply);
  }
  if (verb == "late") {
    const std::optional<Channel> channel = ChannelFromName(rest);
    if (!channel) return "error bad channel";
    return "late " + std::to_string(channels_->LateAnswersWritten(*channel));
  }
  // Both verbs share one walk over model_->Log() filtered by channel. If codes 5 and 7 were
  // received, the replies are "count 2" or "codes 5 7"; with none, "count 0" or just "codes".
  if (verb == "count" || verb == "codes") {
    const std::optional<Channel> channel = ChannelFromName(rest);
    if (!channel) return "error bad channel";
    std::string codes;
    size_t count = 0;
    for (const ServerModel::Received& r : model_->Log()) {
      if (r.channel != *channel) continue;
      ++count;
      codes += " " + std::to_string(r.code);
    }
    return verb == "count" ? "count " + std::to_string(count) : "codes" + codes;
  }
  std::string error;
  // Any other line, verb included, goes whole to the script, which also reports unknown verbs
  // through its error text.
  return script_->Apply(line, &error) ? "ok" : "error " + error;
}

}  // namespace vesk::sim
