// Unix stream sockets by path, for the server's link and control sockets and
// the GUI program's side of the link.
#ifndef VESK_SIM_SERVER_UNIX_SOCKET_H_
#define VESK_SIM_SERVER_UNIX_SOCKET_H_

#include <string>

namespace vesk::sim {

// Listens on `path` (a stale socket file is replaced; the socket is made
// 0600). -1 on failure.
int ListenUnix(const std::string& path);
// Connects to `path`; -1 on failure.
int ConnectUnix(const std::string& path);
// Accepts one connection, waiting at most `timeout_ms`; -1 when none came.
int AcceptWithin(int listen_fd, int timeout_ms);

// Sends one control line on a fresh connection to `path` and returns the
// answer line; "unreachable" when no answer came within `wait_ms`.
std::string ControlRequest(const std::string& path, const std::string& line, int wait_ms);

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_UNIX_SOCKET_H_
