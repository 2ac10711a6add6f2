// Named objects between real processes: the children are ipc_test_child,
// started from this program's own folder, and share this test's object folder
// through the inherited VESK_IPC_DIR.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/readiness.h"
#include "platform/testing/channel_pattern.h"
#include "platform/testing/temp_ipc_dir.h"
#include "platform/wait.h"

namespace vesk::platform {
namespace {

using Ms = std::chrono::milliseconds;
// Each child takes a command word followed by the names of the objects it should use.
constexpr char kChild[] = "ipc_test_child";

// Each test gets its own TempIpcDir, so names such as "held" or "go" that repeat across tests
// refer to separate objects.
class IpcMultiProcessTest : public ::testing::Test {
 protected:
  // Every child still listed is killed and waited for, for up to 5 s each. This happens even when
  // a test fails early. The destructor body runs before dir_ is destroyed, so the children end
  // while their folder still exists.
  ~IpcMultiProcessTest() override {
    for (Process& p : children_) {
      p.Terminate();
      p.Wait(5000);
    }
  }

  // This returns a reference into children_. A later emplace_back that grows the vector would
  // invalidate it, which is why each test reserves the number of children it starts. A failed
  // start is only an EXPECT, so the test goes on with that Process.
  Process& Start(const std::vector<std::string>& args) {
    children_.emplace_back();
    EXPECT_EQ(Process::Start(kChild, args, false, &children_.back()), kVeskOk);
    return children_.back();
  }

  // A child's report that it has reached its waiting point.
  NamedEvent MakeSignal(const std::string& name) {
    NamedEvent e;
    // The event is manual-reset and starts unset. Once the child sets it, it stays set, so a Wait
    // that begins after the child reached its point still returns kSignaled.
    EXPECT_EQ(NamedEvent::Create(name, EventReset::kManual, false, &e), kVeskOk);
    return e;
  }

  // Counts the processes that are no longer alive. With three waiters after two Sets of an
  // auto-reset event, the expected count is 2.
  int Ended(std::vector<Process*> processes) {
    int n = 0;
    for (Process* p : processes) n += p->IsAlive() ? 0 : 1;
    return n;
  }

  testing::TempIpcDir dir_;
  std::vector<Process> children_;
};

TEST_F(IpcMultiProcessTest, MutexOfAKilledChildGoesAbandonedToTheNextWaiter) {
  children_.reserve(1);
  NamedMutex m;
  ASSERT_EQ(NamedMutex::Create("m", false, &m), kVeskOk);
  NamedEvent held = MakeSignal("held");
  Process& child = Start({"hold-mutex", "m", "held"});
  ASSERT_EQ(held.Wait(10000), WaitResult::kSignaled);
  // A zero wait that times out shows the child owns m now.
  EXPECT_EQ(m.Wait(0), WaitResult::kTimeout);

  // A waiter already blocked when the owner dies.
  std::atomic<int> result{-1};
  // The thread opens its own handle to "m". The 50 ms pause lets it block before the kill, so the
  // hand-over goes to a waiter that is already sleeping.
  std::thread waiter([&] {
    NamedMutex mine;
    ASSERT_EQ(NamedMutex::Open("m", &mine), kVeskOk);
    result = static_cast<int>(mine.Wait(10000));
    mine.Release();
  });
  std::this_thread::sleep_for(Ms(50));
  ASSERT_TRUE(child.Terminate());  // SIGKILL: no clean-up in the child
  ASSERT_EQ(child.Wait(10000), WaitResult::kSignaled);
  // A child ended by a signal reports 128 plus the signal number, which is 137 for SIGKILL.
  EXPECT_EQ(child.exit_status(), 128 + SIGKILL);
  waiter.join();
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::kAbandoned));
  // The waiter released m before joining, so a zero wait now takes it.
  EXPECT_EQ(m.Wait(0), WaitResult::kSignaled);  // usable again
  EXPECT_TRUE(m.Release());
}

TEST_F(IpcMultiProcessTest, ReadinessObjectDisappearsWhenItsOwnerIsKilled) {
  children_.reserve(1);
  NamedEvent held = MakeSignal("held");
  Process& child = Start({"hold-ready", "veskpythonreadymutex", "held"});
  ASSERT_EQ(held.Wait(10000), WaitResult::kSignaled);
  EXPECT_TRUE(ReadinessObjectExists("veskpythonreadymutex"));
  ReadinessObject second;
  // A second Acquire while the child holds the object yields kVeskItemExisted instead of taking it
  // over.
  EXPECT_EQ(ReadinessObject::Acquire("veskpythonreadymutex", &second), kVeskItemExisted);
  EXPECT_TRUE(ReadinessObjectExists("veskpythonreadymutex"));  // asking disturbed nothing

  ASSERT_TRUE(child.Terminate());
  ASSERT_EQ(child.Wait(10000), WaitResult::kSignaled);
  // The child was killed and did no clean-up, yet the object is gone and can be acquired again.
  EXPECT_FALSE(ReadinessObjectExists("veskpythonreadymutex"));
  EXPECT_EQ(ReadinessObject::Acquire("veskpythonreadymutex", &second), kVeskOk);
}

TEST_F(IpcMultiProcessTest, AutoResetEventWakesExactlyOneProcessPerSet) {
  constexpr int kWaiters = 3;
  children_.reserve(kWaiters);
  NamedEvent go;
  ASSERT_EQ(NamedEvent::Create("go", EventReset::kAuto, false, &go), kVeskOk);
  std::vector<NamedEvent> started;
  std::vector<Process*> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    const std::string name = "started" + std::to_string(i);
    started.push_back(MakeSignal(name));
    waiters.push_back(&Start({"wait-event", "go", name, "20000"}));
  }
  for (NamedEvent& s : started) ASSERT_EQ(s.Wait(10000), WaitResult::kSignaled);
  // Every child's wait has begun once it counts as a sleeper.
  for (int i = 0; i < 1000 && go.Sleepers() < kWaiters; ++i) std::this_thread::sleep_for(Ms(10));
  // All three children must be asleep before the first Set. Otherwise an auto-reset Set with no
  // sleeper would stay set and be taken by whoever waits first, which would blur the per-Set
  // count.
  ASSERT_EQ(go.Sleepers(), static_cast<uint32_t>(kWaiters));
  EXPECT_EQ(Ended(waiters), 0);
  // After Set number k, exactly k children should have ended. The second check, 100 ms later,
  // catches a Set that woke a second child late.
  for (int set = 1; set <= kWaiters; ++set) {
    ASSERT_TRUE(go.Set());
    for (int i = 0; i < 500 && Ended(waiters) < set; ++i) std::this_thread::sleep_for(Ms(10));
    EXPECT_EQ(Ended(waiters), set);
    std::this_thread::sleep_for(Ms(100));
    EXPECT_EQ(Ended(waiters), set) << "one Set woke more than one process";
  }
  for (Process* p : waiters) EXPECT_EQ(p->exit_status(), 0);  // each was signalled
}

TEST_F(IpcMultiProcessTest, ManualResetEventWakesEveryProcess) {
  constexpr int kWaiters = 3;
  children_.reserve(kWaiters);
  NamedEvent go;
  ASSERT_EQ(NamedEvent::Create("go", EventReset::kManual, false, &go), kVeskOk);
  std::vector<NamedEvent> started;
  std::vector<Process*> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    const std::string name = "started" + std::to_string(i);
    started.push_back(MakeSignal(name));
    waiters.push_back(&Start({"wait-event", "go", name, "20000"}));
  }
  for (NamedEvent& s : started) ASSERT_EQ(s.Wait(10000), WaitResult::kSignaled);
  ASSERT_TRUE(go.Set());
  for (Process* p : waiters) {
    ASSERT_EQ(p->Wait(10000), WaitResult::kSignaled);
    EXPECT_EQ(p->exit_status(), 0);
  }
}

TEST_F(IpcMultiProcessTest, WaitForAnyReturnsTheIndexAnotherProcessSet) {
  children_.reserve(1);
  std::array<NamedEvent, 3> events;
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(NamedEvent::Create(names[i], EventReset::kAuto, false, &events[i]), kVeskOk);
  }
  Waitable* objects[] = {&events[0], &events[1], &events[2]};
  Process& setter = Start({"set-event", "c"});
  WaitAnyResult woke = WaitForAny(objects, 10000);
  EXPECT_EQ(woke.result, WaitResult::kSignaled);
  // Index 2 is "c", the only event the child sets.
  EXPECT_EQ(woke.index, 2u);
  ASSERT_EQ(setter.Wait(10000), WaitResult::kSignaled);
  EXPECT_EQ(setter.exit_status(), 0);
}

TEST_F(IpcMultiProcessTest, ChannelCallsRoundTripThroughAnotherProcess) {
  children_.reserve(1);
  testing::ChannelClient client;
  ASSERT_TRUE(client.Create("exepythontest", 4096));
  Process& server = Start({"echo-server", "exepythontest"});
  std::string reply;
  // The reply also has to fit in 4096 bytes and carries 5 more bytes for "echo:". That is why the
  // largest request here is 4096 - 10 - 5 = 4081 bytes. Size 0 checks an empty round trip.
  for (size_t size : {0, 1, 100, 4096 - 10 - 5}) {
    const std::string request(size, static_cast<char>('a' + size % 26));
    ASSERT_TRUE(client.Call(request, &reply, 10000)) << size;
    EXPECT_EQ(reply, "echo:" + request);
  }
  EXPECT_FALSE(client.Call(std::string(4096, 'x'), &reply, 100));  // does not fit: never sent
  // This lets the echo child leave its loop and exit with status 0.
  client.StopServer();
  ASSERT_EQ(server.Wait(10000), WaitResult::kSignaled);
  EXPECT_EQ(server.exit_status(), 0);
}

TEST_F(IpcMultiProcessTest, TwoFoldersNeverSeeEachOthersObjects) {
  children_.reserve(1);
  NamedEvent held = MakeSignal("held");
  testing::TempDir other;
  {
    // The child lives in the other folder, and its signal must reach us there.
    testing::ScopedEnv env("VESK_IPC_DIR", other.path().c_str());
    // This is created while VESK_IPC_DIR points to the other folder, so it is a second "held",
    // separate from the one above.
    NamedEvent held_there = MakeSignal("held");
    Start({"hold-ready", "veskexereadymutex", "held"});
    ASSERT_EQ(held_there.Wait(10000), WaitResult::kSignaled);
    EXPECT_TRUE(ReadinessObjectExists("veskexereadymutex"));
  }
  // The child is still alive until the destructor runs, yet its object is invisible from this
  // folder and can be acquired here.
  EXPECT_FALSE(ReadinessObjectExists("veskexereadymutex"));
  EXPECT_EQ(held.Wait(0), WaitResult::kTimeout);  // our "held" was never set
  ReadinessObject ours;
  EXPECT_EQ(ReadinessObject::Acquire("veskexereadymutex", &ours), kVeskOk);
}

TEST_F(IpcMultiProcessTest, AnotherUserCannotOpenTheFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  children_.reserve(1);
  NamedEvent target;
  ASSERT_EQ(NamedEvent::Create("target", EventReset::kAuto, false, &target), kVeskOk);
  // The child runs as uid 65534 against "target" and reports the result through its exit status.
  // Status 0 is what the test expects.
  Process& stranger = Start({"open-as-user", "65534", "target"});
  ASSERT_EQ(stranger.Wait(10000), WaitResult::kSignaled);
  EXPECT_EQ(stranger.exit_status(), 0);
}

}  // namespace
}  // namespace vesk::platform
