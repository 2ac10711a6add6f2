// The stand-in GUI program's control socket: a Unix stream socket on which a
// test sends one line at a time and reads one line back.
//
//   ping                        -> pong
//   <script line>               -> ok | error <why>     (see script.h)
//   push <control2|data2> <hex> -> reply <hex> | failed
//   push-oversize <control2|data2> -> the same, for a frame whose length
//                                     claims more than the mapping holds
//   count <channel>             -> count <n>            requests received
//   codes <channel>             -> codes <c> ...        their command codes
//   late <channel>              -> late <n>             delayed answers written
//   quit                        -> ok, then the program ends
//
// The socket is $VESK_SIM_CONTROL, else "veskclientgui.sock" in the object
// folder.
#ifndef VESK_SIM_CONTROL_SOCKET_H_
#define VESK_SIM_CONTROL_SOCKET_H_

#include <atomic>
#include <string>
#include <thread>

#include "sim/script.h"
#include "sim/server_model.h"
#include "sim/sim_channels.h"

namespace vesk::sim {

std::string ControlSocketPath();

class ControlSocket {
 public:
  ControlSocket(Script* script, SimChannels* channels, ServerModel* model)
      : script_(script), channels_(channels), model_(model) {}
  ~ControlSocket() { Stop(); }

  bool Start();
  void Stop();
  bool quit_requested() const { return quit_.load(); }

 private:
  void Run();
  void Serve(int fd);
  std::string Answer(const std::string& line);

  Script* const script_;
  SimChannels* const channels_;
  ServerModel* const model_;
  int listen_fd_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace vesk::sim

#endif  // VESK_SIM_CONTROL_SOCKET_H_
