/*
 * Tests DriverLoop on two channels. A loopback channel delivers injected requests through the
 * running loop. A stuck channel's Run ignores Stop, and a clock that jumps ahead lets Stop's
 * give-up path run without a real five-second wait.
 */
#include "client/fs/driver_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/fs/loopback_driver_channel.h"
#include "platform/clock.h"

namespace vesk::client {
namespace {

TEST(DriverLoopTest, RunsTheReceiveLoopOnItsOwnThreadUntilStopped) {
  LoopbackDriverChannel channel;
  DriverLoop loop(channel);
  std::atomic<int> calls{0};
  ASSERT_TRUE(loop.Start(DriverChannel::kModeCurrent,
                         [&](uint32_t, const uint8_t*, size_t, uint8_t*, size_t, uint32_t* size) {
                           ++calls;
                           *size = 24;
                           return 1;
                         }));
  EXPECT_TRUE(loop.running());
  EXPECT_EQ(channel.registered_mode(), DriverChannel::kModeCurrent);
  // The count is checked right after Inject returns, so the callback must already have run on the
  // loop thread by then.
  auto reply = channel.Inject(1, std::vector<uint8_t>(24), 128);
  EXPECT_TRUE(reply.delivered);
  EXPECT_EQ(calls.load(), 1);

  EXPECT_TRUE(loop.Stop());
  EXPECT_FALSE(loop.running());
  EXPECT_FALSE(channel.running());
  // Once stopped, the channel no longer runs, so a new request is not delivered.
  EXPECT_FALSE(channel.Inject(1, {}, 24).delivered);
  EXPECT_TRUE(loop.Stop());  // a second stop does nothing
}

// A channel whose loop does not return when told to stop.
class StuckChannel : public DriverChannel {
 public:
  bool Register(uint32_t, DriverRequestCallback) override { return true; }
  bool Send(const void*, size_t, void*, size_t, uint32_t*) override { return false; }
  // Blocks until LetGoAndWait sets let_go_. returned_ tells the test that the thread has really
  // left Run.
  bool Run() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return let_go_; });
    returned_ = true;
    cv_.notify_all();
    return true;
  }
  // An empty Stop is what keeps Run blocked, so the loop never sets ended.
  void Stop() override {}
  void Release() override {}
  // Under the same mutex as Run, this sets let_go_ and then waits for returned_. The detached
  // thread is therefore done with the channel before the local goes out of scope.
  void LetGoAndWait() {
    std::unique_lock<std::mutex> lock(mu_);
    let_go_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return returned_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool let_go_ = false;
  bool returned_ = false;
};

// Each look at the time moves it a second on, so the 5 s bound passes fast.
class RushingClock : public platform::Clock {
 public:
  uint64_t TickCount64() override { return ms_ += 1000; }
  void SleepMs(uint32_t ms) override { ms_ += ms; }
  uint64_t FileTimeNow() override { return platform::kFileTimeUnixEpoch; }

 private:
  std::atomic<uint64_t> ms_{0};
};

TEST(DriverLoopTest, StopGivesUpOnALoopThatDoesNotEnd) {
  StuckChannel channel;
  RushingClock clock;
  // Set before Stop so that Stop's deadline reads this clock.
  platform::SetClock(&clock);
  {
    DriverLoop loop(channel);
    ASSERT_TRUE(loop.Start(DriverChannel::kModeCurrent, nullptr));
    // ended never becomes true, so Stop gives up, detaches the thread still blocked in Run, and
    // answers false.
    EXPECT_FALSE(loop.Stop());
    EXPECT_FALSE(loop.running());
  }
  platform::SetClock(nullptr);
  channel.LetGoAndWait();  // the thread left behind ends before the channel goes
}

}  // namespace
}  // namespace vesk::client
