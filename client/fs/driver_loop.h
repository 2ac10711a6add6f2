// DriverLoop: the thread that runs the driver channel's blocking receive
// loop, with the start-up and shutdown steps around it: register the
// callback, start the thread and wait until it runs; at shutdown stop the
// loop and wait a bounded time for the thread.
#ifndef VESK_CLIENT_FS_DRIVER_LOOP_H_
#define VESK_CLIENT_FS_DRIVER_LOOP_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "client/volume/driver_channel.h"

namespace vesk::client {

class DriverLoop {
 public:
  // Longest wait for the loop thread to end once the loop was told to stop.
  static constexpr uint32_t kStopWaitMs = 5000;

  // `channel` must outlive the loop thread.
  explicit DriverLoop(DriverChannel& channel);
  // Stops the loop if it still runs.
  ~DriverLoop();
  DriverLoop(const DriverLoop&) = delete;
  DriverLoop& operator=(const DriverLoop&) = delete;

  // Registers `callback` with `mode`, starts the loop thread and waits,
  // without a limit, until it has begun. When the thread cannot be created
  // the registration is released and the answer is false.
  bool Start(uint32_t mode, DriverRequestCallback callback);

  // Stops the loop and waits up to kStopWaitMs (on the injectable clock) for
  // the thread to end. True when it ended; a thread that did not is left
  // behind and the answer is false.
  bool Stop();

  bool running() const;

 private:
  // Shared with the thread, so that a thread left behind never touches a
  // destroyed DriverLoop.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool ended = false;
  };

  DriverChannel& channel_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_DRIVER_LOOP_H_
