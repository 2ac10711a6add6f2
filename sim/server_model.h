// The server side of the stand-in GUI program: it answers what the client
// sends and keeps a record of it. Without a simulated server every request is
// acknowledged with a plain success status; with one (server_relay.h) the
// requests are forwarded to it and its answers handed back.
#ifndef VESK_SIM_SERVER_MODEL_H_
#define VESK_SIM_SERVER_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/script.h"

namespace vesk::sim {

class ServerModel {
 public:
  struct Received {
    Channel channel;
    int code;       // the message's command code; 0 when it had none
    size_t length;  // payload bytes
  };

  // Records a request that arrived.
  void Record(Channel channel, const uint8_t* request, size_t length);
  // Where requests go when a simulated server answers them: the answer, or
  // nothing when none came (the client then gets no reply).
  using Forward = std::function<std::optional<std::string>(Channel, const std::string&)>;
  void set_forward(Forward forward);

  // The answer to a request (a serialised message); nothing for no reply.
  std::optional<std::string> Answer(Channel channel, const std::string& request);

  std::vector<Received> Log() const;

 private:
  mutable std::mutex mu_;
  std::vector<Received> log_;
  Forward forward_;  // set before the channels serve
};

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_MODEL_H_
