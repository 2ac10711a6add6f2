#include "platform/message_loop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/testing/fake_clock.h"

namespace vesk::platform {
namespace {

// Runs a loop on a thread of its own; the test thread plays "another thread".
class LoopThread {
 public:
  explicit LoopThread(MessageLoop& loop) : loop_(loop), thread_([this] { loop_.Run(); }) {}
  ~LoopThread() { Join(); }
  void Join() {
    if (thread_.joinable()) {
      loop_.Quit();
      thread_.join();
    }
  }

 private:
  MessageLoop& loop_;
  std::thread thread_;
};

TEST(MessageLoopTest, PostedTasksRunInOrderAndSendWaitsForItsTask) {
  MessageLoop loop;
  ASSERT_TRUE(loop.ok());
  std::vector<int> order;  // touched only on the loop thread until Send returns
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(loop.Post([&order, i] { order.push_back(i); }));
  LoopThread thread(loop);
  std::atomic<bool> on_loop_thread{false};
  ASSERT_TRUE(loop.Send([&] {
    order.push_back(4);
    on_loop_thread = loop.IsLoopThread();
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(on_loop_thread);
  EXPECT_FALSE(loop.IsLoopThread());
}

TEST(MessageLoopTest, SendFromTheLoopThreadRefusesInsteadOfDeadlocking) {
  MessageLoop loop;
  LoopThread thread(loop);
  bool inner = true;
  ASSERT_TRUE(loop.Send([&] { inner = loop.Send([] {}); }));
  EXPECT_FALSE(inner);
}

TEST(MessageLoopTest, QuitDropsQueuedTasksAndLaterPostsAreRefused) {
  MessageLoop loop;
  std::atomic<int> ran{0};
  loop.Post([&] {
    ++ran;
    loop.Quit();
  });
  loop.Post([&] { ++ran; });  // queued behind the Quit: dropped
  // Whether its task is still queued when the loop ends or comes after it,
  // the sender learns that it did not run.
  std::atomic<bool> sent_result{true};
  std::thread sender([&] { sent_result = loop.Send([&] { ++ran; }); });
  loop.Run();
  sender.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(sent_result.load());
  EXPECT_FALSE(loop.Post([] {}));
  EXPECT_FALSE(loop.Send([] {}));
}

TEST(MessageLoopTest, TimersFollowTheInjectableClock) {
  FakeClock clock(50000);
  SetClock(&clock);
  {
    MessageLoop loop;
    std::atomic<int> ticks{0};
    loop.SetTimer(2, 8000, [&] { ++ticks; });
    LoopThread thread(loop);
    auto ticks_after = [&](uint64_t advance_ms) {
      clock.Advance(advance_ms);
      loop.Send([] {});  // the loop has looked at its timers when this returns
      loop.Send([] {});
      return ticks.load();
    };
    EXPECT_EQ(ticks_after(7999), 0);
    EXPECT_EQ(ticks_after(1), 1);
    EXPECT_EQ(ticks_after(7999), 1);
    EXPECT_EQ(ticks_after(1), 2);
    // A late look does not make up for the ticks that were missed.
    EXPECT_EQ(ticks_after(30000), 3);
    loop.KillTimer(2);
    EXPECT_EQ(ticks_after(8000), 3);
  }
  SetClock(nullptr);
}

TEST(MessageLoopTest, EndSignalsRunTheSessionEndHandlerOnTheLoopThread) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    sigset_t end_signal;
    sigemptyset(&end_signal);
    sigaddset(&end_signal, signal_number);
    MessageLoop loop;
    std::atomic<bool> handled{false};
    std::atomic<bool> on_loop_thread{false};
    loop.SetSessionEndHandler([&] {
      on_loop_thread = loop.IsLoopThread();
      handled = true;
      loop.Quit();
    });
    RouteEndSignals(&loop);
    std::thread raiser([&] {
      // Only once the loop runs, so the handler has a thread to run on.
      loop.Send([] {});
      // Raised again while unanswered: tsan defers a signal that comes
      // between two of its interceptors and, now and then, never delivers
      // it. Without tsan the first one is always answered.
      for (int second = 0; second < 60 && !handled; ++second) {
        kill(getpid(), signal_number);
        for (int poll = 0; poll < 100 && !handled; ++poll) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    });
    loop.Run();  // returns only through the handler
    // A signal raised again just before the handler ran must not meet the
    // default action once the routing ends: hold it pending, then take it.
    pthread_sigmask(SIG_BLOCK, &end_signal, nullptr);
    raiser.join();
    RouteEndSignals(nullptr);
    const timespec no_wait = {};
    while (sigtimedwait(&end_signal, nullptr, &no_wait) > 0) {
    }
    pthread_sigmask(SIG_UNBLOCK, &end_signal, nullptr);
    EXPECT_TRUE(on_loop_thread) << "signal " << signal_number;
  }
}

}  // namespace
}  // namespace vesk::platform
