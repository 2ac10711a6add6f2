// MessageLoop: the main thread's queue of posted work and timers, the
// stand-in for the message queue of the client's hidden window.
//
// Any thread may post a task, or send one and wait until the loop thread has
// run it. Periodic timers are due on the injectable clock; after a test moves
// its clock it calls Wake so that the loop looks at its timers again.
//
// SIGTERM and SIGINT can be routed to one loop: each becomes a call of the
// loop's session-end handler on the loop thread (the handler runs there, not
// in the signal handler).
#ifndef VESK_PLATFORM_MESSAGE_LOOP_H_
#define VESK_PLATFORM_MESSAGE_LOOP_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vesk::platform {

class MessageLoop {
 public:
  using Task = std::function<void()>;

  MessageLoop();
  // The loop must not be running; tasks still queued are dropped.
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // False when the loop could not make its wake-up pipe.
  bool ok() const { return wake_read_ >= 0; }

  // Queues `task` to run on the loop thread, after those queued before it.
  // False once the loop has ended.
  bool Post(Task task);

  // Queues `task` and waits until the loop thread has run it. False when the
  // loop ended before running it, and at once when called on the loop thread
  // (it would wait for itself).
  bool Send(Task task);

  // Runs `on_tick` on the loop thread every `period_ms`, the first time
  // `period_ms` after this call. Setting an existing id restarts it. A tick
  // that comes late is not made up for.
  void SetTimer(uint32_t id, uint32_t period_ms, Task on_tick);
  void KillTimer(uint32_t id);

  // Runs tasks and timers on the calling thread until Quit. Returns at once
  // when Quit came first. A loop runs once.
  void Run();

  // Makes Run return after the task in progress; any thread. Tasks still
  // queued are dropped, and their senders get false.
  void Quit();

  // Makes the loop look at its timers and the signal flag again.
  void Wake();

  // True on the thread inside Run.
  bool IsLoopThread() const;

  // What SIGTERM and SIGINT do while this loop is the routed one.
  void SetSessionEndHandler(Task handler);

 private:
  struct Sent;
  struct Queued {
    Task task;
    std::shared_ptr<Sent> sent;  // null for a posted task
  };
  struct Timer {
    uint32_t period_ms;
    uint64_t due_ms;
    Task on_tick;
  };

  // Runs the due timers; returns the ms until the next one, or -1 for none.
  int RunDueTimers();
  void DropQueued();
  void DrainWakePipe();

  int wake_read_ = -1;
  int wake_write_ = -1;

  mutable std::mutex mu_;  // guards everything below
  std::deque<Queued> queue_;
  std::map<uint32_t, Timer> timers_;
  Task session_end_;
  bool quit_ = false;
  bool ended_ = false;
  std::thread::id loop_thread_;
};

// Routes SIGTERM and SIGINT to `loop` (null: back to the default action).
// The loop must stay alive until it is routed away. With no way to wake a
// loop (the process's signal pipe cannot be made) the default action stays.
void RouteEndSignals(MessageLoop* loop);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_MESSAGE_LOOP_H_
