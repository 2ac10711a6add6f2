// LoopbackDriverChannel: an in-process driver for tests.
//
// Driver requests are injected from any thread and run on the thread that
// runs the receive loop, as the real channel runs them; control requests are
// recorded byte for byte and answered from a script. Send never needs the
// loop thread, so a callback may send without deadlock.
#ifndef VESK_CLIENT_FS_LOOPBACK_DRIVER_CHANNEL_H_
#define VESK_CLIENT_FS_LOOPBACK_DRIVER_CHANNEL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "client/fs/driver_channel.h"

namespace vesk::client {

class LoopbackDriverChannel : public DriverChannel {
 public:
  // How the loopback driver answers one control request.
  struct ScriptedAnswer {
    bool delivered = true;
    std::vector<uint8_t> bytes;  // the answer as written into the buffer

    static ScriptedAnswer Word(uint32_t value);  // a full 4-byte answer
    static ScriptedAnswer Bytes(std::vector<uint8_t> bytes);
    static ScriptedAnswer NotDelivered();
  };

  // What the callback made of one injected request.
  struct InjectedReply {
    bool delivered = false;  // false: no callback registered or loop stopped
    int callback_result = 0;
    uint32_t reply_size = 0;     // the reply-size word after the callback
    std::vector<uint8_t> reply;  // the whole reply buffer
  };

  LoopbackDriverChannel() = default;
  ~LoopbackDriverChannel() override;

  bool Register(uint32_t mode, DriverRequestCallback callback) override;
  bool Send(const void* request, size_t request_length, void* answer, size_t answer_capacity,
            uint32_t* answer_length) override;
  bool Run() override;
  void Stop() override;
  void Release() override;

  // Answers for the next control requests, in order. With the script used
  // up, each request is delivered and answered with the word 0.
  void ScriptAnswer(ScriptedAnswer answer);
  // Every control request sent so far, byte for byte.
  std::vector<std::vector<uint8_t>> SentRequests() const;

  // Hands one request to the receive loop and waits until its callback has
  // returned. `reply_size_before` is the reply-size word as the channel
  // passes it. Waits for the loop to start; not delivered when no callback
  // is registered or the loop has been stopped. The reply buffer starts
  // filled with `reply_fill`.
  InjectedReply Inject(uint32_t code, const std::vector<uint8_t>& request, size_t reply_capacity,
                       uint32_t reply_size_before = 0, uint8_t reply_fill = 0);

  uint32_t registered_mode() const;
  bool registered() const;
  bool running() const;    // inside Run
  size_t pending() const;  // injected requests waiting for the loop

 private:
  struct Pending {
    uint32_t code;
    std::vector<uint8_t> request;
    InjectedReply reply;
    bool done = false;
  };

  // Fails every request still waiting for the loop; `lock` holds mu_.
  void FailPendingLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  DriverRequestCallback callback_;
  uint32_t mode_ = 0;
  bool registered_ = false;
  bool running_ = false;
  bool stop_requested_ = false;
  std::deque<std::shared_ptr<Pending>> queue_;
  std::deque<ScriptedAnswer> script_;
  std::vector<std::vector<uint8_t>> sent_;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_LOOPBACK_DRIVER_CHANNEL_H_
