// The simulated server side of the stand-in GUI program: it answers what the
// client sends and keeps a record of it. For now every request is
// acknowledged with a plain success status; the simulated server of later
// work answers commands from a model of the server's tree.
#ifndef VESK_SIM_SERVER_MODEL_H_
#define VESK_SIM_SERVER_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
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
  // The answer to a request (a serialised message).
  std::string Answer(Channel channel, const uint8_t* request, size_t length);

  std::vector<Received> Log() const;

 private:
  mutable std::mutex mu_;
  std::vector<Received> log_;
};

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_MODEL_H_
