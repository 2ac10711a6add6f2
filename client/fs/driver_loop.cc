/*
 * Runs the channel's blocking receive loop on a thread of its own. Start registers the callback
 * and launches a thread that sets started, then ended, in a State that the thread and the loop
 * share through a shared_ptr. Stop tells the channel to stop and waits on that State's condition
 * variable until ended or the deadline. A Start while the thread is joinable, or a Stop while it
 * is not, returns true at once.
 */
#include "client/fs/driver_loop.h"

#include <chrono>
#include <exception>
#include <utility>

#include "platform/debug_log.h"
#include "platform/wait.h"

namespace vesk::client {

DriverLoop::DriverLoop(DriverChannel& channel) : channel_(channel) {}

DriverLoop::~DriverLoop() { Stop(); }

bool DriverLoop::Start(uint32_t mode, DriverRequestCallback callback) {
  if (thread_.joinable()) return true;
  channel_.Register(mode, std::move(callback));
  // The thread holds its own copy of the pointer, so the State outlives this object when the
  // thread is detached.
  auto state = std::make_shared<State>();
  // The lambda captures the channel by pointer, not `this`, so a thread left behind reads no
  // member of the loop.
  DriverChannel* channel = &channel_;
  try {
    thread_ = std::thread([state, channel] {
      {
        std::lock_guard<std::mutex> guard(state->mu);
        state->started = true;
      }
      state->cv.notify_all();
      channel->Run();
      {
        std::lock_guard<std::mutex> guard(state->mu);
        state->ended = true;
      }
      state->cv.notify_all();
    });
  } catch (const std::exception&) {
    platform::DebugOutput("driver", "cannot start the driver loop thread");
    // std::thread reports a failed start by throwing; the registration made above is undone before
    // the false answer.
    channel_.Release();
    return false;
  }
  state_ = state;
  std::unique_lock<std::mutex> lock(state->mu);
  // Returns only after the thread has set started, just before it enters Run.
  state->cv.wait(lock, [&] { return state->started; });
  return true;
}

bool DriverLoop::Stop() {
  if (!thread_.joinable()) return true;
  channel_.Stop();
  bool ended = false;
  {
    platform::WaitDeadline deadline(kStopWaitMs);
    std::unique_lock<std::mutex> lock(state_->mu);
    // Each wake, spurious or not, checks ended again, and the wait is cut into slices the deadline
    // hands out.
    while (!state_->ended && !deadline.Expired()) {
      state_->cv.wait_for(lock, std::chrono::milliseconds(deadline.NextSliceMs()));
    }
    ended = state_->ended;
  }
  if (ended) {
    thread_.join();
  } else {
    platform::DebugOutput("driver", "the driver loop did not end in %u ms; left behind",
                          kStopWaitMs);
    // Detaching keeps Stop within its bound. Both join and detach leave thread_ not joinable, so
    // running() turns false either way.
    thread_.detach();
  }
  state_.reset();
  return ended;
}

bool DriverLoop::running() const { return thread_.joinable(); }

}  // namespace vesk::client
