/*
 * Tests the power sources. SuspendWatch and the clock-only Power run on two clocks moved by hand.
 * LogindPower runs against a dbus-daemon started by the test, in which a FakeLogind owns the
 * login1 name, answers Inhibit with pipe ends and emits PrepareForSleep when asked.
 * DBUS_SYSTEM_BUS_ADDRESS points the client at that daemon.
 */
#include "platform/power.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/logind_power.h"
#include "platform/suspend_watch.h"
#include "platform/testing/temp_ipc_dir.h"

namespace vesk::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Two clocks that move only when told: running time moves both, sleep only
// the boot clock.
struct Clocks {
  // The clocks start 10000 ms apart. Run keeps that gap; Sleep widens it by the time spent asleep.
  std::atomic<int64_t> boottime{50000};
  std::atomic<int64_t> monotonic{40000};
  void Run(int64_t ms) {
    boottime += ms;
    monotonic += ms;
  }
  void Sleep(int64_t ms) { boottime += ms; }
  SuspendWatch::Reader Boot() {
    return [this] { return boottime.load(); };
  }
  SuspendWatch::Reader Mono() {
    return [this] { return monotonic.load(); };
  }
};

TEST(SuspendWatchTest, OnlyASleepOfAtLeastTheMinimumCountsAndOnlyOnce) {
  struct Case {
    const char* what;
    int64_t run_ms;
    int64_t sleep_ms;
    bool slept;
  };
  // Each case covers one side of the threshold: a gap one millisecond below kMinSleepMs is not a
  // sleep, exactly kMinSleepMs is.
  const Case cases[] = {
      {"hours of running", 3 * 3600 * 1000, 0, false},
      {"a read apart", 5, kMinSleepMs - 1, false},
      {"a short sleep", 0, kMinSleepMs, true},
      {"a night", 8000, 8 * 3600 * 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clocks clocks;
    SuspendWatch watch(clocks.Boot(), clocks.Mono());
    clocks.Run(c.run_ms);
    clocks.Sleep(c.sleep_ms);
    EXPECT_EQ(watch.SleptSinceLastLook(), c.slept);
    clocks.Run(8000);
    EXPECT_FALSE(watch.SleptSinceLastLook());  // the same sleep is not told twice
  }
}

TEST(SuspendWatchTest, TheSystemClocksShowNoSleepInATest) {
  SuspendWatch watch;
  // The thread sleeps but the machine does not, so the two system clocks move together.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(watch.SleptSinceLastLook());
}

TEST(ClockPowerTest, AResumeIsHeardOnTheBeatAfterTheJump) {
  Clocks clocks;
  std::unique_ptr<Power> power = MakeClockOnlyPower(clocks.Boot(), clocks.Mono());
  int resumes = 0;
  ASSERT_TRUE(power->Start([&] { ++resumes; }));
  power->SetTransfersRunning(true);  // no logind: only a log line
  clocks.Run(8000);
  // Time has passed but no sleep, so no resume.
  power->Beat();
  EXPECT_EQ(resumes, 0);
  // Ten minutes asleep; the Beat after the next 8 s of running reports it once.
  clocks.Sleep(600000);
  clocks.Run(8000);
  power->Beat();
  EXPECT_EQ(resumes, 1);
  clocks.Run(8000);
  power->Beat();
  EXPECT_EQ(resumes, 1);
  power->Stop();
  clocks.Sleep(600000);
  // Stop reset the watch, so Beat returns early and the handler is not called.
  power->Beat();  // stopped: nobody is told
  EXPECT_EQ(resumes, 1);
}

// ---- logind on a private bus ---------------------------------------------------

// A dbus-daemon of the test's own, in a folder of its own.
class PrivateBus {
 public:
  PrivateBus() {
    address_ = "unix:path=" + dir_.Sub("bus");
    pid_ = fork();
    // In the child: exec the daemon on a socket in the test's folder; exit code 127 if the exec
    // fails.
    if (pid_ == 0) {
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
             ("--address=" + address_).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      // Stops and reaps the daemon so it does not outlive the test.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Bounded poll until the daemon takes connections.
  bool WaitUntilUp() {
    // Up to 3000 tries, 10 ms apart, about 30 s. A daemon that has exited ends the loop early.
    for (int i = 0; i < 3000; ++i) {
      sd_bus* bus = nullptr;
      if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
          sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
        sd_bus_flush_close_unref(bus);
        return true;
      }
      sd_bus_flush_close_unref(bus);
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// What logind does for us, on its own thread: answers Inhibit with the write
// end of a pipe (held while the client keeps it open) and sends
// PrepareForSleep when told.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) : address_(address) {}
  ~FakeLogind() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : read_ends_) close(fd);
  }
  bool Start() {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      return false;
    }
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::Inhibit, 0),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END,
    };
    // Serves the object at logind's path and interface, then claims logind's well-known name so
    // the client finds it.
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", kVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) {
      return false;
    }
    thread_ = std::thread([this] { Main(); });
    return true;
  }
  // Only the bus thread uses bus_; other threads queue signals under mu_ for Main to emit.
  void SendPrepareForSleep(bool going) {
    std::lock_guard<std::mutex> guard(mu_);
    pending_signals_.push_back(going);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(mu_);
    return calls_;
  }
  // Inhibitor locks the client still holds.
  int Held() {
    std::lock_guard<std::mutex> guard(mu_);
    int held = 0;
    for (int fd : read_ends_) {
      struct pollfd p = {fd, POLLIN, 0};
      // A zero-timeout poll returns 0 while the client's write end is still open. Once the client
      // closes it, the read end reports a hang-up and this lock no longer counts.
      if (poll(&p, 1, 0) == 0) ++held;  // no hang-up yet
    }
    return held;
  }

 private:
  static int Inhibit(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(self_ptr);
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int p[2];
    if (pipe(p) != 0) return -errno;
    {
      std::lock_guard<std::mutex> guard(self->mu_);
      self->calls_.push_back(std::string(what) + "/" + mode);
      self->read_ends_.push_back(p[0]);
    }
    const int r = sd_bus_reply_method_return(m, "h", p[1]);  // the reply holds a copy
    // Closes this side's copy, so the client's copy alone keeps the pipe open and Held sees the
    // hang-up when the client closes it.
    close(p[1]);
    return r;
  }
  void Main() {
    while (!stop_) {
      std::vector<bool> signals;
      {
        std::lock_guard<std::mutex> guard(mu_);
        signals.swap(pending_signals_);
      }
      for (bool going : signals) {
        sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", "b", static_cast<int>(going));
      }
      // Handles every queued message, then waits at most 10 ms (sd_bus_wait takes microseconds),
      // which bounds how long a stop_ or a queued signal waits.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      sd_bus_wait(bus_, 10 * 1000);
    }
    sd_bus_flush_close_unref(bus_);
  }

  std::string address_;
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<bool> pending_signals_;
  std::vector<std::string> calls_;
  std::vector<int> read_ends_;
  std::thread thread_;
};

// About 30 s of tries, then one last check.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class LogindPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.WaitUntilUp()) << "dbus-daemon did not start";
    // Points the system bus address at the private daemon for this test's Connect calls.
    env_.Set(bus_.address().c_str());
  }
  PrivateBus bus_;
  ScopedEnv env_{"DBUS_SYSTEM_BUS_ADDRESS", nullptr};
};

TEST_F(LogindPowerTest, NoLogindOnTheBusMeansNoLogindSource) {
  // The daemon runs, but no one owns the login1 name.
  EXPECT_EQ(LogindPower::Connect([] {}, false), nullptr);
}

TEST_F(LogindPowerTest, NoBusMeansNoLogindSource) {
  env_.Set("unix:path=/nonexistent/vesk/bus");
  EXPECT_EQ(LogindPower::Connect([] {}, false), nullptr);
}

TEST_F(LogindPowerTest, TheInhibitorFollowsTheTransfersAndTheSleep) {
  FakeLogind logind(bus_.address());
  ASSERT_TRUE(logind.Start());
  std::atomic<int> resumes{0};
  std::unique_ptr<LogindPower> power = LogindPower::Connect([&] { ++resumes; }, false);
  ASSERT_NE(power, nullptr);
  EXPECT_TRUE(logind.Calls().empty());  // nothing runs: nothing held

  power->SetTransfersRunning(true);
  ASSERT_TRUE(WaitUntil([&] { return logind.Held() == 1 && power->HoldsInhibitor(); }));
  // Built from the "what" and "mode" arguments: a sleep lock in delay mode.
  EXPECT_EQ(logind.Calls(), std::vector<std::string>{"sleep/delay"});

  // Going to sleep lets the machine go; the resume takes the lock again and
  // is told once.
  logind.SendPrepareForSleep(true);
  // Told of a coming sleep, the client closes its lock, which the pipe shows as a hang-up.
  ASSERT_TRUE(WaitUntil([&] { return logind.Held() == 0; }));
  EXPECT_EQ(resumes.load(), 0);
  logind.SendPrepareForSleep(false);
  ASSERT_TRUE(WaitUntil([&] { return resumes.load() == 1 && logind.Held() == 1; }));
  // Two Inhibit calls: the lock was taken again on resume, not kept.
  EXPECT_EQ(logind.Calls().size(), 2u);

  power->SetTransfersRunning(false);
  ASSERT_TRUE(WaitUntil([&] { return logind.Held() == 0 && !power->HoldsInhibitor(); }));

  // A stop while held lets go too.
  power->SetTransfersRunning(true);
  ASSERT_TRUE(WaitUntil([&] { return logind.Held() == 1; }));
  // Destroying the source while the lock is held closes it too.
  power.reset();
  EXPECT_TRUE(WaitUntil([&] { return logind.Held() == 0; }));
  EXPECT_EQ(resumes.load(), 1);
}

}  // namespace
}  // namespace vesk::platform
