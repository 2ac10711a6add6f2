// LoopbackDriverChannel: an in-process driver for tests.
//
// Driver requests are injected from any thread and run on the thread that
// runs the receive loop; in call-on-caller mode they run on the injecting
// thread instead, as the real channel's worker threads run them, and Call
// hands the caller's own buffers to the callback without a copy. Control
// requests are recorded byte for byte and answered from a script. Send
// never needs the loop thread, so a callback may send without deadlock.
#ifndef VESK_CLIENT_FS_LOOPBACK_DRIVER_CHANNEL_H_
#define VESK_CLIENT_FS_LOOPBACK_DRIVER_CHANNEL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "client/volume/driver_channel.h"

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

  // Where injected requests run: false (the default) on the receive loop's
  // thread, true on the injecting thread, with or without a loop.
  void SetCallOnCaller(bool on_caller);

  // Runs the callback on the calling thread over the caller's buffers (no
  // copy, no loop needed). False, with nothing run, when no callback is
  // registered or the channel was stopped.
  bool Call(uint32_t code, const uint8_t* request, size_t request_length, uint8_t* reply,
            size_t reply_capacity, uint32_t* reply_size, int* callback_result);

  // Hands one request to the receive loop (or, in call-on-caller mode, runs
  // it on this thread) and waits until its callback has returned. `reply_size_before` is the
  // reply-size word as the channel passes it. Waits for the loop to start; not delivered when no
  // callback is registered or the loop has been stopped. The reply buffer starts filled with
  // `reply_fill`.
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
  // Shared, so a call under way keeps the callback it started with.
  std::shared_ptr<const DriverRequestCallback> callback_;
  bool call_on_caller_ = false;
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
