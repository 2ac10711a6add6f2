/*
 * Path-addressed Unix stream sockets. ListenUnix and ConnectUnix both build their address through
 * FillAddress, and AcceptWithin polls before it accepts. ControlRequest retries the connect,
 * writes one newline-ended line and reads up to the first newline, all under a single deadline.
 */
#include "sim/server/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "sim/server/link_frame.h"

namespace vesk::sim {
namespace {

bool FillAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, which the memcpy copies too, so a path of
  // sizeof(sun_path) bytes or longer is refused.
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

int ListenUnix(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A leftover socket file at the path would make bind fail as address in use, so it is removed
  // first.
  unlink(path.c_str());
  // The tighter umask while binding leaves the new socket file owner-only; the old mask is
  // restored whether bind and listen succeed or not.
  const mode_t old_mask = umask(0077);
  const bool ok =
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 16) == 0;
  umask(old_mask);
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectUnix(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int AcceptWithin(int listen_fd, int timeout_ms) {
  pollfd p{listen_fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string ControlRequest(const std::string& path, const std::string& line, int wait_ms) {
  using Clock = std::chrono::steady_clock;
  // The same deadline covers the connect retries and the read loop, so wait_ms bounds the whole
  // call.
  const auto give_up = Clock::now() + std::chrono::milliseconds(wait_ms);
  int fd = -1;
  while ((fd = ConnectUnix(path)) < 0) {
    if (Clock::now() >= give_up) return "unreachable";
    poll(nullptr, 0, 10);  // the server may still be starting
  }
  std::string answer;
  if (WriteAllBytes(fd, line + "\n")) {
    char chunk[65536];
    while (answer.find('\n') == std::string::npos) {
      // The remaining time is recomputed on each pass, so many slow chunks cannot stretch the call
      // past the deadline.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = read(fd, chunk, sizeof(chunk));
      if (n <= 0) break;
      answer.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  const size_t end = answer.find('\n');
  // Bytes after the first newline are dropped, and a reply with no newline counts as unreachable.
  return end == std::string::npos ? "unreachable" : answer.substr(0, end);
}

}  // namespace vesk::sim
