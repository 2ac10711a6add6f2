#include "platform/message_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/debug_log.h"

namespace vesk::platform {
namespace {

// Shared with the signal handler: only lock-free atomics. The signal pipe is
// made once and never closed, so the handler can never write to a descriptor
// that a loop has closed meanwhile.
std::atomic<MessageLoop*> g_routed_loop{nullptr};
std::atomic<int> g_signal_pipe_read{-1};
std::atomic<int> g_signal_pipe_write{-1};
std::atomic<int> g_signal_pending{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnEndSignal(int) {
  int saved_errno = errno;
  g_signal_pending.store(1);
  int fd = g_signal_pipe_write.load();
  if (fd >= 0) {
    char byte = 1;
    ssize_t ignored = write(fd, &byte, 1);  // a full pipe already means "wake up"
    (void)ignored;
  }
  errno = saved_errno;
}

void DrainPipe(int fd) {
  char buffer[64];
  while (fd >= 0 && read(fd, buffer, sizeof(buffer)) > 0) {
  }
}

// The process's signal pipe, made on first use; false when it cannot be made.
bool EnsureSignalPipe() {
  static const bool made = [] {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    g_signal_pipe_read.store(fds[0]);
    g_signal_pipe_write.store(fds[1]);
    return true;
  }();
  return made;
}

}  // namespace

struct MessageLoop::Sent {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;

  void Finish(bool has_run) {
    std::lock_guard<std::mutex> guard(mu);
    done = true;
    ran = has_run;
    cv.notify_all();
  }
};

MessageLoop::MessageLoop() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wake_read_ = fds[0];
    wake_write_ = fds[1];
  } else {
    DebugOutput("loop", "cannot create the wake-up pipe (errno %d)", errno);
  }
}

MessageLoop::~MessageLoop() {
  if (g_routed_loop.load() == this) RouteEndSignals(nullptr);
  {
    std::lock_guard<std::mutex> guard(mu_);
    quit_ = true;
    ended_ = true;
  }
  DropQueued();
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
}

bool MessageLoop::Post(Task task) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (quit_ || ended_) return false;
    queue_.push_back(Queued{std::move(task), nullptr});
  }
  Wake();
  return true;
}

bool MessageLoop::Send(Task task) {
  if (IsLoopThread()) return false;
  auto sent = std::make_shared<Sent>();
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (quit_ || ended_) return false;
    queue_.push_back(Queued{std::move(task), sent});
  }
  Wake();
  std::unique_lock<std::mutex> lock(sent->mu);
  sent->cv.wait(lock, [&] { return sent->done; });
  return sent->ran;
}

void MessageLoop::SetTimer(uint32_t id, uint32_t period_ms, Task on_tick) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    timers_[id] = Timer{period_ms, GetClock().TickCount64() + period_ms, std::move(on_tick)};
  }
  Wake();
}

void MessageLoop::KillTimer(uint32_t id) {
  std::lock_guard<std::mutex> guard(mu_);
  timers_.erase(id);
}

void MessageLoop::SetSessionEndHandler(Task handler) {
  std::lock_guard<std::mutex> guard(mu_);
  session_end_ = std::move(handler);
}

bool MessageLoop::IsLoopThread() const {
  std::lock_guard<std::mutex> guard(mu_);
  return loop_thread_ == std::this_thread::get_id();
}

void MessageLoop::Wake() {
  if (wake_write_ < 0) return;
  char byte = 1;
  ssize_t ignored = write(wake_write_, &byte, 1);  // a full pipe already wakes the loop
  (void)ignored;
}

void MessageLoop::Quit() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    quit_ = true;
  }
  Wake();
}

void MessageLoop::DrainWakePipe() { DrainPipe(wake_read_); }

int MessageLoop::RunDueTimers() {
  std::vector<Task> due;
  int next = -1;
  {
    std::lock_guard<std::mutex> guard(mu_);
    uint64_t now = GetClock().TickCount64();
    for (auto& [id, timer] : timers_) {
      if (timer.due_ms <= now) {
        due.push_back(timer.on_tick);
        timer.due_ms = now + timer.period_ms;
      }
    }
    for (auto& [id, timer] : timers_) {
      uint64_t left = timer.due_ms > now ? timer.due_ms - now : 0;
      if (left > INT_MAX) left = INT_MAX;
      if (next < 0 || static_cast<int>(left) < next) next = static_cast<int>(left);
    }
  }
  for (Task& task : due) task();
  return due.empty() ? next : 0;  // after running timers, look again at once
}

void MessageLoop::DropQueued() {
  std::deque<Queued> dropped;
  {
    std::lock_guard<std::mutex> guard(mu_);
    dropped.swap(queue_);
  }
  for (Queued& q : dropped) {
    if (q.sent) q.sent->Finish(false);
  }
}

void MessageLoop::Run() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (ended_ || wake_read_ < 0) {
      ended_ = true;
      return;
    }
    loop_thread_ = std::this_thread::get_id();
  }
  // Each round looks at the signal flag and the timers, then runs at most
  // one task; so a task sent after the clock moved runs after a look at the
  // timers that saw the move has begun, and Quit takes effect between tasks.
  for (;;) {
    if (g_routed_loop.load() == this && g_signal_pending.exchange(0) != 0) {
      Task handler;
      {
        std::lock_guard<std::mutex> guard(mu_);
        handler = session_end_;
      }
      if (handler) {
        handler();
      } else {
        Quit();
      }
    }

    int wait_ms = RunDueTimers();
    Queued next;
    bool have_task = false;
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (quit_) break;
      if (!queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
        have_task = true;
      }
    }
    if (have_task) {
      if (next.task) next.task();
      if (next.sent) next.sent->Finish(true);
      continue;
    }
    struct pollfd fds[2] = {{wake_read_, POLLIN, 0}, {-1, POLLIN, 0}};
    if (g_routed_loop.load() == this) fds[1].fd = g_signal_pipe_read.load();
    poll(fds, 2, wait_ms);  // a negative descriptor is left out
    DrainWakePipe();
    if (fds[1].fd >= 0) DrainPipe(fds[1].fd);
  }
  {
    std::lock_guard<std::mutex> guard(mu_);
    ended_ = true;
    loop_thread_ = std::thread::id();
  }
  DropQueued();
}

void RouteEndSignals(MessageLoop* loop) {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  if (loop != nullptr && EnsureSignalPipe()) {
    // Signals that came while no loop listened are not this loop's.
    DrainPipe(g_signal_pipe_read.load());
    g_signal_pending.store(0);
    g_routed_loop.store(loop);
    action.sa_handler = OnEndSignal;
    action.sa_flags = SA_RESTART;
  } else {
    g_routed_loop.store(nullptr);
    action.sa_handler = SIG_DFL;
  }
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace vesk::platform
