// The GUI program's link to the simulated server. VESK_SIM_SERVER says where
// the server is: a socket path; "inprocess" for a server running inside this
// program on <app-data>/VeskSim (its control socket included); unset or
// "none" for no server (the plain answers of the server model). The program
// links as VESK_SIM_USER (default "demo") with client name VESK_SIM_CLIENT
// (default "pc").
//
// Requests are relayed unchanged and their answers handed back; while the
// link is down every request is answered with status 7 (VESK2_NET_ERROR,
// which the client retries) and the relay links again. A message that
// wants no answer (type `MSG_TYPE_Msg`: a piece the server asked for, on
// data3, a request for pieces, on control1, or an offer of ranges, on data1)
// is acknowledged as soon as it is on the link, with at most kOneWayWindow
// of them not yet answered by the server: the client's next message is read
// and sent while the server handles this one. So is the client's word that
// it wants no more pieces of a file: the GUI program answers that itself,
// and the server still learns it. A status report is the GUI program's
// alone: answered here, it never goes to the server. The link keeps the
// order of what it carries. The server's pushes
// reach the client on control2 and data2 in the order they came, per
// channel. A mount gets the container folder <app-data>/Vesk/<GroupUUID>
// added, and Format 1 when that folder is new.
#ifndef VESK_SIM_SERVER_RELAY_H_
#define VESK_SIM_SERVER_RELAY_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "sim/blocking_queue.h"
#include "sim/script.h"
#include "sim/server/link_server.h"
#include "sim/server/sim_server.h"
#include "sim/sim_channels.h"

namespace vesk::sim {

struct RelayConfig {
  std::string socket;  // the server's link socket
  bool in_process = false;
  std::string user = "demo";
  std::string client = "pc";
  uint32_t answer_wait_ms = 130000;  // longer than any client waits
};

// Acknowledged messages on the link that the server has not answered yet,
// at most.
inline constexpr size_t kOneWayWindow = 16;

// How a request from the client is answered.
enum class RelayWay {
  kServer,  // relayed; the client gets the server's own answer
  kOneWay,  // relayed and acknowledged once on the link (see above)
  kHere,    // answered here and not relayed
};

// Acknowledged once on the link: of type MSG_TYPE_Msg, a
// `VeskMsgPeerPostData` on data3, a `VeskCmdPeerGetFile` on control1 or a
// `VeskMsgPeerPostFileInfo` on data1; of any type, a
// `VeskCmdPeerRemoveRequest` on control1. Answered here: a
// `VeskCmdSendStatusMsg` or `VeskCmdFileError` on control1. Anything else,
// and anything that does not parse as its code's message, goes to the server.
RelayWay WayOf(Channel channel, const std::string& request);

// The configuration from the environment; nothing when no server is asked for.
std::optional<RelayConfig> RelayConfigFromEnvironment();

class ServerRelay {
 public:
  ServerRelay(RelayConfig config, SimChannels* channels);
  ~ServerRelay();

  // Starts the in-process server when asked, then links. False when the
  // in-process server cannot start.
  bool Start();
  // Fails every waiting and later request at once (status 7) and ends the
  // link, without waiting for anything: the first step of ending.
  void Abort();
  void Stop();

  // The server's answer to `request`; nothing when none came in time (the
  // client then gets no reply).
  std::optional<std::string> Relay(Channel channel, const std::string& request);

 private:
  struct PushItem {
    uint64_t generation;
    uint64_t sequence;
    std::string message;
  };
  struct Waiter {
    bool done = false;
    std::string reply;
  };
  void Run();
  bool LinkOnce(bool reconnect);
  void FailWaiters();
  // Relays a request the client gets no answer of the server's to, and
  // acknowledges it (see above).
  std::string SendOneWay(Channel channel, const std::string& request);
  void Deliver(Channel channel, BlockingQueue<PushItem>* queue);
  // Writes a frame, or a header and its message (`rest`), as one frame.
  // False when it could not be written whole on the link of `generation`.
  bool Send(uint64_t generation, std::string_view frame, std::string_view rest = {});
  std::string PrepareMount(const std::string& message);

  RelayConfig config_;
  SimChannels* const channels_;
  std::unique_ptr<SimServer> local_server_;
  std::unique_ptr<LinkServer> local_links_;

  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards fd_, waiters_, unanswered_, next_sequence_
  std::condition_variable answered_;
  int fd_ = -1;
  std::map<uint64_t, Waiter*> waiters_;
  std::set<uint64_t> unanswered_;  // sequences of acknowledged messages on the link
  uint64_t next_sequence_ = 1;
  uint64_t generation_ = 0;  // counts links; a push is answered on its own link only
  std::mutex write_mu_;      // one frame at a time on the socket

  BlockingQueue<PushItem> control2_;
  BlockingQueue<PushItem> data2_;
  std::thread linker_;
  std::thread control2_pusher_;
  std::thread data2_pusher_;
};

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_RELAY_H_
