// The GUI program's side of the five channels: it opens what the client
// created, serves the client's requests on control1, data1 and data3 (one
// thread each, answering as the script says), and pushes its own messages on
// control2 and data2.
#ifndef VESK_SIM_SIM_CHANNELS_H_
#define VESK_SIM_SIM_CHANNELS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_channel.h"
#include "sim/script.h"
#include "sim/server_model.h"
#include "util/result_code.h"

namespace vesk::sim {

class SimChannels {
 public:
  SimChannels(Script* script, ServerModel* model) : script_(script), model_(model) {}
  ~SimChannels() { Stop(); }

  // Opens the five channels, looking again every few milliseconds until the
  // client has created them; false when `give_up` says so first.
  bool Open(const std::function<bool()>& give_up);
  // Serves the three request channels until Stop.
  void StartServing();
  void Stop();

  // Sends `payload` on control2 or data2 and waits up to `timeout_ms` for
  // the client's reply. With `claim_oversize` the frame's length digits
  // claim one byte more than the mapping holds (the payload is not written).
  [[nodiscard]] ResultCode Push(Channel channel, const std::string& payload, uint32_t timeout_ms,
                                std::string* reply, bool claim_oversize = false);

  // How many delayed answers on `channel` were written into the mapping (a
  // late answer the client moved on from is dropped, not counted).
  uint64_t LateAnswersWritten(Channel channel) const {
    return slots_[static_cast<int>(channel)].late_written.load();
  }

 private:
  struct Slot {
    platform::NamedChannel objects;
    std::thread server;
    std::mutex push_mu;  // one push at a time on a receive channel
    uint64_t served = 0;
    std::atomic<uint64_t> late_written{0};  // delayed answers that reached the mapping
    // The serving thread's copy of a request: kept from one request to the
    // next, so that a large one is not a fresh allocation each time.
    std::string request;
  };
  void Serve(Channel channel);
  void ServeOne(Channel channel, Slot* slot);

  Script* const script_;
  ServerModel* const model_;
  std::atomic<bool> stop_{false};
  std::array<Slot, kChannelCount> slots_;
};

}  // namespace vesk::sim

#endif  // VESK_SIM_SIM_CHANNELS_H_
