// The simulated server's sockets: links from GUI programs on
// `<dir>/server.sock` and control lines on `<dir>/control.sock`. Each link
// has a reader, a writer and one worker per request channel, so a slow answer
// on control1 never holds up data3, and everything a link sends goes out in
// the order it was queued. A link that breaks a frame rule, or whose peer
// died, ends alone; the others go on.
#ifndef VESK_SIM_SERVER_LINK_SERVER_H_
#define VESK_SIM_SERVER_LINK_SERVER_H_

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/server/sim_server.h"

namespace vesk::sim {

class Link;

class LinkServer {
 public:
  explicit LinkServer(SimServer* server);
  ~LinkServer();

  // Listens on the two sockets in `dir`; false when either cannot be made.
  bool Start(const std::string& dir);
  // Ends every link and both listeners, joining every thread.
  void Stop();

 private:
  void AcceptLinks();
  void AcceptControl();
  struct ControlConnection {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void ServeControl(int fd, ControlConnection* connection);
  void ReapControl(bool all);
  void ReapLinks(bool all);

  SimServer* const server_;
  int link_fd_ = -1;
  int control_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread link_acceptor_;
  std::thread control_acceptor_;
  std::mutex links_mu_;
  std::list<std::unique_ptr<Link>> links_;
  std::mutex control_mu_;
  std::list<std::unique_ptr<ControlConnection>> control_connections_;
};

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_LINK_SERVER_H_
