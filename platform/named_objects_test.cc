/*
 * Tests the named mapping, event and mutex objects and WaitForAny, each test in a TempIpcDir of
 * its own, so names such as "e" never meet those of another test. Most tests open a second handle
 * to the same name, often from another thread, and check that it sees the first handle's changes.
 * The tests cover the object's lifetime, files that are damaged or already held, auto- and
 * manual-reset events, the recursive and robust mutex, which object WaitForAny picks, and timeouts
 * on both the real clock and an injected one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_ipc_dir.h"
#include "platform/wait.h"

namespace vesk::platform {
namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// duration_cast truncates toward zero, so 119.9 ms counts as 119; the timeout checks below leave
// room for that.
int64_t ElapsedMs(SteadyClock::time_point since) {
  return std::chrono::duration_cast<Ms>(SteadyClock::now() - since).count();
}

// Waits up to two seconds of real time for `done`.
template <typename F>
bool Eventually(F done) {
  // Polls every millisecond and gives up after more than 2000 ms, so a broken wait fails the test
  // instead of hanging it.
  auto start = SteadyClock::now();
  while (!done()) {
    if (ElapsedMs(start) > 2000) return false;
    std::this_thread::sleep_for(Ms(1));
  }
  return true;
}

class NamedObjectsTest : public ::testing::Test {
 protected:
  testing::TempIpcDir dir_;
};

TEST_F(NamedObjectsTest, MappingIsSharedZeroedAndFullyAllocated) {
  // 1 MiB; the loop below reads one byte in each 4096-byte step, 256 reads in all.
  constexpr size_t kSize = 1 << 20;
  NamedMapping a;
  bool existed = true;
  ASSERT_EQ(NamedMapping::Create("map", kSize, &a, &existed), kVeskOk);
  EXPECT_FALSE(existed);
  ASSERT_EQ(a.size(), kSize);
  for (size_t i = 0; i < kSize; i += 4096) ASSERT_EQ(a.data()[i], 0) << i;
  struct stat st;
  ASSERT_EQ(stat(dir_.Sub("map.mapping").c_str(), &st), 0);
  // st_blocks counts 512-byte units, so a 1 MiB file needs at least 2048 of them; a sparse file
  // with unwritten pages would have fewer.
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, kSize);  // no holes
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  NamedMapping b;
  ASSERT_EQ(NamedMapping::Open("map", kSize, &b), kVeskOk);
  // Writes through one handle and reads through the other at the very last 8 bytes, so both views
  // must map the same pages up to the end.
  std::memcpy(a.data() + kSize - 8, "lastbyte", 8);
  EXPECT_EQ(std::memcmp(b.data() + kSize - 8, "lastbyte", 8), 0);
}

TEST_F(NamedObjectsTest, MappingSizeIsChecked) {
  NamedMapping a;
  ASSERT_EQ(NamedMapping::Create("map", 4096, &a), kVeskOk);
  NamedMapping b;
  // A live mapping is opened only at its own size: both a larger and a smaller request fail, and
  // so does Create with another size, instead of opening it.
  EXPECT_EQ(NamedMapping::Open("map", 8192, &b), kVeskError);
  EXPECT_EQ(NamedMapping::Open("map", 2048, &b), kVeskError);
  EXPECT_EQ(NamedMapping::Create("map", 8192, &b), kVeskError);
  ASSERT_EQ(NamedMapping::Open("map", 0, &b), kVeskOk);  // whole, whatever its size
  EXPECT_EQ(b.size(), 4096u);
  bool existed = false;
  // Create with the live object's size opens it and reports it with existed == true.
  ASSERT_EQ(NamedMapping::Create("map", 4096, &b, &existed), kVeskOk);
  EXPECT_TRUE(existed);
}

TEST_F(NamedObjectsTest, ObjectLivesWhileAHandleIsOpen) {
  NamedEvent first;
  ASSERT_EQ(NamedEvent::Create("e", EventReset::kManual, true, &first), kVeskOk);
  NamedEvent second;
  ASSERT_EQ(NamedEvent::Open("e", &second), kVeskOk);
  // Closing the creating handle does not end the object while another handle is still open.
  first.Close();
  EXPECT_EQ(second.Wait(0), WaitResult::kSignaled);  // still the same live event
  second.Close();
  // No handle left: the object is gone, as on Windows, and a new one starts afresh.
  NamedEvent third;
  EXPECT_EQ(NamedEvent::Open("e", &third), kVeskItemNotExisted);
  bool existed = true;
  // The fresh object takes the kind and state asked for now, auto-reset and unset, not those of
  // the object that ended.
  ASSERT_EQ(NamedEvent::Create("e", EventReset::kAuto, false, &third, &existed), kVeskOk);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(third.manual_reset());
  EXPECT_EQ(third.Wait(0), WaitResult::kTimeout);
}

TEST_F(NamedObjectsTest, CreatingALiveObjectOpensIt) {
  NamedEvent a;
  ASSERT_EQ(NamedEvent::Create("e", EventReset::kManual, false, &a), kVeskOk);
  NamedEvent b;
  bool existed = false;
  // The kind and state asked for are those of the live object.
  ASSERT_EQ(NamedEvent::Create("e", EventReset::kAuto, true, &b, &existed), kVeskOk);
  EXPECT_TRUE(existed);
  // Manual-reset and unset, as `a` created it, even though `b` asked for an auto-reset event that
  // starts set.
  EXPECT_TRUE(b.manual_reset());
  EXPECT_EQ(b.Wait(0), WaitResult::kTimeout);
  // A Set through one handle is seen by a wait through the other.
  ASSERT_TRUE(a.Set());
  EXPECT_EQ(b.Wait(0), WaitResult::kSignaled);

  // Kinds have separate names: a mutex called "e" is another object.
  NamedMutex m;
  ASSERT_EQ(NamedMutex::Create("e", false, &m, &existed), kVeskOk);
  EXPECT_FALSE(existed);
}

// A live object (someone holds the file) whose block is damaged.
TEST_F(NamedObjectsTest, DamagedLiveObjectsAreRefused) {
  struct Case {
    const char* file;
    size_t size;
  };
  // 0xA5 bytes fill each file. The first file has a size the event accepts but contents it
  // rejects, the second is too short, and the third is a mutex block of junk.
  const Case cases[] = {
      {"junk.event", 32},   // right size, wrong content
      {"short.event", 16},  // wrong size
      {"junk.mutex", 4096},
  };
  std::vector<int> holders;
  for (const Case& c : cases) {
    int fd = open(dir_.Sub(c.file).c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> junk(c.size, 0xA5);
    ASSERT_TRUE(WriteFullAt(fd, junk.data(), junk.size(), 0));
    // A shared flock is what makes these files count as held. Without it they would be treated as
    // stale and replaced, and the refusals below would not be exercised.
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    holders.push_back(fd);
  }
  NamedEvent event;
  EXPECT_EQ(NamedEvent::Open("junk", &event), kVeskError);
  EXPECT_EQ(NamedEvent::Open("short", &event), kVeskError);
  // Create fails too. It does not overwrite a damaged object while someone holds it.
  EXPECT_EQ(NamedEvent::Create("junk", EventReset::kAuto, false, &event), kVeskError);
  NamedMutex mutex;
  EXPECT_EQ(NamedMutex::Open("junk", &mutex), kVeskError);
  // Closing the descriptors drops their flocks, which is what lets the two Creates below replace
  // the files.
  for (int fd : holders) CloseFile(fd);
  // Once nobody holds them they are stale, and replaced.
  EXPECT_EQ(NamedEvent::Create("junk", EventReset::kAuto, false, &event), kVeskOk);
  EXPECT_EQ(NamedMutex::Create("junk", false, &mutex), kVeskOk);
}

TEST_F(NamedObjectsTest, SettingASetAutoResetEventKeepsOneWakeUp) {
  NamedEvent e;
  ASSERT_EQ(NamedEvent::Create("e", EventReset::kAuto, false, &e), kVeskOk);
  // A second Set on an event that is already set adds nothing, so only one of the two waits below
  // succeeds.
  ASSERT_TRUE(e.Set());
  ASSERT_TRUE(e.Set());
  EXPECT_EQ(e.Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(e.Wait(0), WaitResult::kTimeout);
  ASSERT_TRUE(e.Set());
  // Reset clears a pending Set before anyone takes it.
  ASSERT_TRUE(e.Reset());
  EXPECT_EQ(e.Wait(0), WaitResult::kTimeout);
}

TEST_F(NamedObjectsTest, AutoResetEventReleasesOneWaiterPerSet) {
  NamedEvent e;
  ASSERT_EQ(NamedEvent::Create("e", EventReset::kAuto, false, &e), kVeskOk);
  constexpr int kWaiters = 3;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      NamedEvent mine;  // each waiter with its own handle, as another process would
      ASSERT_EQ(NamedEvent::Open("e", &mine), kVeskOk);
      if (mine.Wait(10000) == WaitResult::kSignaled) released.fetch_add(1);
    });
  }
  // One Set at a time. Each step waits until exactly `set` waiters are released, then pauses 50 ms
  // to give a second waiter time to wake by mistake.
  for (int set = 1; set <= kWaiters; ++set) {
    ASSERT_TRUE(e.Set());
    ASSERT_TRUE(Eventually([&] { return released.load() == set; })) << set;
    std::this_thread::sleep_for(Ms(50));
    EXPECT_EQ(released.load(), set);  // never a second waiter for one Set
  }
  for (auto& t : waiters) t.join();
  // Each of the three Sets was taken by one waiter, so none is left for `e`.
  EXPECT_EQ(e.Wait(0), WaitResult::kTimeout);  // every Set was taken
}

TEST_F(NamedObjectsTest, ManualResetEventReleasesEveryWaiter) {
  NamedEvent e;
  ASSERT_EQ(NamedEvent::Create("e", EventReset::kManual, false, &e), kVeskOk);
  constexpr int kWaiters = 3;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      // Unlike the auto-reset test, these waiters share the one handle `e`.
      if (e.Wait(10000) == WaitResult::kSignaled) released.fetch_add(1);
    });
  }
  // Every wait has noted the event's state once it counts as a sleeper.
  ASSERT_TRUE(Eventually([&] { return e.Sleepers() == static_cast<uint32_t>(kWaiters); }));
  // Even a Reset right after the Set releases every thread that was waiting.
  ASSERT_TRUE(e.Set());
  // The Reset comes straight after the Set, so waiters that had not yet run would miss the Set if
  // the wait relied on seeing the event still set.
  ASSERT_TRUE(e.Reset());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), kWaiters);
  // After the Reset the event stays unset until the next Set.
  EXPECT_EQ(e.Wait(0), WaitResult::kTimeout);
  ASSERT_TRUE(e.Set());
  EXPECT_EQ(e.Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(e.Wait(0), WaitResult::kSignaled);  // stays set
}

TEST_F(NamedObjectsTest, MutexIsRecursiveForItsOwnerOnly) {
  NamedMutex m;
  ASSERT_EQ(NamedMutex::Create("m", false, &m), kVeskOk);
  // The owning thread takes the mutex twice, so it now holds it twice and must release it twice.
  ASSERT_EQ(m.Wait(kWaitInfinite), WaitResult::kSignaled);
  ASSERT_EQ(m.Wait(0), WaitResult::kSignaled);
  std::thread other([] {
    NamedMutex mine;
    ASSERT_EQ(NamedMutex::Open("m", &mine), kVeskOk);
    // Another thread's wait runs out after 50 ms because the mutex is still held.
    EXPECT_EQ(mine.Wait(50), WaitResult::kTimeout);
    EXPECT_FALSE(mine.Release());  // not the owner
  });
  other.join();
  EXPECT_TRUE(m.Release());
  std::thread still_held([] {
    NamedMutex mine;
    ASSERT_EQ(NamedMutex::Open("m", &mine), kVeskOk);
    EXPECT_EQ(mine.Wait(0), WaitResult::kTimeout);  // taken twice, released once
  });
  still_held.join();
  EXPECT_TRUE(m.Release());
  // The third Release fails: both holds are gone, so this thread no longer owns the mutex.
  EXPECT_FALSE(m.Release());
  std::thread free_now([] {
    NamedMutex mine;
    ASSERT_EQ(NamedMutex::Open("m", &mine), kVeskOk);
    ASSERT_EQ(mine.Wait(0), WaitResult::kSignaled);
    EXPECT_TRUE(mine.Release());
  });
  free_now.join();
}

TEST_F(NamedObjectsTest, MutexOfAnEndedThreadIsAbandonedToTheNextWaiter) {
  NamedMutex m;
  ASSERT_EQ(NamedMutex::Create("m", false, &m), kVeskOk);
  // The thread opens its own handle, takes the mutex and ends while holding it. The robust mutex
  // hands ownership to the next waiter.
  std::thread owner([] {
    NamedMutex mine;
    ASSERT_EQ(NamedMutex::Open("m", &mine), kVeskOk);
    ASSERT_EQ(mine.Wait(0), WaitResult::kSignaled);
    // Ends without releasing it.
  });
  owner.join();
  // The wait reports kAbandoned but still takes the mutex; this thread is now the owner.
  EXPECT_EQ(m.Wait(1000), WaitResult::kAbandoned);
  // A recursive take, so two holds and two Releases follow.
  EXPECT_EQ(m.Wait(0), WaitResult::kSignaled);  // usable again, and ours
  EXPECT_TRUE(m.Release());
  EXPECT_TRUE(m.Release());
  // Once the abandoned mutex is released normally, the next take reports kSignaled.
  EXPECT_EQ(m.Wait(0), WaitResult::kSignaled);  // the next taker sees no abandonment
  EXPECT_TRUE(m.Release());
}

TEST_F(NamedObjectsTest, InitiallyOwnedMutexIsHeldFromTheStart) {
  NamedMutex m;
  bool existed = true;
  // Taken once at creation, so one Release succeeds and the next fails.
  ASSERT_EQ(NamedMutex::Create("m", true, &m, &existed), kVeskOk);
  EXPECT_FALSE(existed);
  std::thread other([] {
    NamedMutex mine;
    bool existed = false;
    // Creating it again opens it without taking it.
    ASSERT_EQ(NamedMutex::Create("m", true, &mine, &existed), kVeskOk);
    EXPECT_TRUE(existed);
    // The creating thread still holds it, so a zero wait through the second handle times out.
    EXPECT_EQ(mine.Wait(0), WaitResult::kTimeout);
  });
  other.join();
  EXPECT_TRUE(m.Release());
  EXPECT_FALSE(m.Release());
}

TEST_F(NamedObjectsTest, WaitForAnyTakesTheLowestSignalledObject) {
  NamedEvent a, b, c;
  NamedMutex m;
  ASSERT_EQ(NamedEvent::Create("a", EventReset::kAuto, false, &a), kVeskOk);
  ASSERT_EQ(NamedEvent::Create("b", EventReset::kManual, false, &b), kVeskOk);
  ASSERT_EQ(NamedEvent::Create("c", EventReset::kAuto, false, &c), kVeskOk);
  ASSERT_EQ(NamedMutex::Create("m", false, &m), kVeskOk);
  Waitable* events[] = {&a, &b, &c};
  Waitable* with_mutex[] = {&a, &m};

  // On a timeout the index equals the number of objects, here 3, one past the last.
  EXPECT_EQ(WaitForAny(events, 0).result, WaitResult::kTimeout);
  EXPECT_EQ(WaitForAny(events, 0).index, 3u);
  c.Set();
  // Only c is set; taking it through WaitForAny consumes its auto-reset Set.
  EXPECT_EQ(WaitForAny(events, 0).index, 2u);
  EXPECT_EQ(c.Wait(0), WaitResult::kTimeout);  // taken: auto-reset
  b.Set();
  c.Set();
  // b and c are both set; the lowest index wins, b, and c keeps its Set.
  EXPECT_EQ(WaitForAny(events, 0).index, 1u);
  EXPECT_EQ(WaitForAny(events, 0).index, 1u);  // manual-reset: still set
  b.Reset();
  // With b reset, c's Set from above is the only one left, so index 2.
  EXPECT_EQ(WaitForAny(events, 0).index, 2u);

  // a is unset and m is free, so the mutex is taken: index 1, and this thread must release it.
  WaitAnyResult r = WaitForAny(with_mutex, 0);
  EXPECT_EQ(r.result, WaitResult::kSignaled);
  EXPECT_EQ(r.index, 1u);
  EXPECT_TRUE(m.Release());  // the wait took the mutex

  // An empty list is kFailed, not kTimeout.
  EXPECT_EQ(WaitForAny(std::span<Waitable* const>(), 0).result, WaitResult::kFailed);
}

TEST_F(NamedObjectsTest, WaitForAnyWakesForAnyObject) {
  NamedEvent a, b;
  NamedMutex m;
  ASSERT_EQ(NamedEvent::Create("a", EventReset::kAuto, false, &a), kVeskOk);
  ASSERT_EQ(NamedEvent::Create("b", EventReset::kAuto, false, &b), kVeskOk);
  // Created owned by this thread, so the waiter below blocks until the Release further down.
  ASSERT_EQ(NamedMutex::Create("m", true, &m), kVeskOk);

  std::thread setter([] {
    NamedEvent mine;
    ASSERT_EQ(NamedEvent::Open("b", &mine), kVeskOk);
    std::this_thread::sleep_for(Ms(50));
    mine.Set();
  });
  Waitable* events[] = {&a, &b};
  auto start = SteadyClock::now();
  // The wait is meant to end about 50 ms in, when b is set from the other handle; the 2000 ms
  // bound below catches a wait that only ends at its 5000 ms timeout.
  WaitAnyResult r = WaitForAny(events, 5000);
  setter.join();
  EXPECT_EQ(r.result, WaitResult::kSignaled);
  EXPECT_EQ(r.index, 1u);
  EXPECT_LT(ElapsedMs(start), 2000);

  // A mutex freed by its owner ends a wait too.
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    NamedMutex mine;
    ASSERT_EQ(NamedMutex::Open("m", &mine), kVeskOk);
    Waitable* objects[] = {&a, &mine};
    WaitAnyResult got = WaitForAny(objects, 5000);
    EXPECT_EQ(got.index, 1u);
    if (got.result == WaitResult::kSignaled) taken = true;
    // Called whatever the result; when the wait did not take the mutex this simply returns false.
    mine.Release();
  });
  std::this_thread::sleep_for(Ms(50));
  EXPECT_TRUE(m.Release());
  waiter.join();
  EXPECT_TRUE(taken.load());
}

TEST_F(NamedObjectsTest, TimeOutsAreHonoured) {
  NamedEvent e;
  NamedMutex m;
  ASSERT_EQ(NamedEvent::Create("e", EventReset::kAuto, false, &e), kVeskOk);
  ASSERT_EQ(NamedMutex::Create("m", false, &m), kVeskOk);
  std::atomic<bool> taken{false};
  std::atomic<bool> release{false};
  // This thread holds the mutex for the whole loop, so every wait on m, alone or through
  // WaitForAny, can only time out.
  std::thread owner([&] {
    NamedMutex mine;
    ASSERT_EQ(NamedMutex::Open("m", &mine), kVeskOk);
    ASSERT_EQ(mine.Wait(0), WaitResult::kSignaled);
    taken = true;
    while (!release.load()) std::this_thread::sleep_for(Ms(1));
    mine.Release();
  });
  ASSERT_TRUE(Eventually([&] { return taken.load(); }));

  struct Case {
    const char* what;
    uint32_t timeout_ms;
    std::function<WaitResult()> wait;
  };
  Waitable* both[] = {&e, &m};
  const Case cases[] = {
      {"event, zero", 0, [&] { return e.Wait(0); }},
      {"event", 120, [&] { return e.Wait(120); }},
      {"event, longer", 300, [&] { return e.Wait(300); }},
      {"mutex", 150, [&] { return m.Wait(150); }},
      {"any", 150, [&] { return WaitForAny(both, 150).result; }},
  };
  for (const Case& c : cases) {
    auto start = SteadyClock::now();
    EXPECT_EQ(c.wait(), WaitResult::kTimeout) << c.what;
    int64_t took = ElapsedMs(start);
    // Allows 2 ms early for truncation and up to 400 ms late for scheduling; the 120 ms case
    // passes for any time from 118 to 519 ms.
    EXPECT_GE(took, static_cast<int64_t>(c.timeout_ms) - 2) << c.what;
    EXPECT_LT(took, static_cast<int64_t>(c.timeout_ms) + 400) << c.what;
  }
  // Lets the owner release the mutex and end, so the join returns.
  release = true;
  owner.join();
}

TEST_F(NamedObjectsTest, TimeOutsFollowTheInjectedClock) {
  NamedEvent e;
  ASSERT_EQ(NamedEvent::Create("e", EventReset::kAuto, false, &e), kVeskOk);
  FakeClock clock;
  // The fake clock drives the wait's deadline instead of real time; it is uninstalled only after
  // the waiter has ended and stopped reading it.
  SetClock(&clock);
  std::atomic<bool> done{false};
  WaitResult result = WaitResult::kFailed;
  // An hour of program time, which passes when the clock is moved on.
  std::thread waiter([&] {
    result = e.Wait(3600 * 1000);
    done = true;
  });
  // The wait's deadline is fixed by its first read of the clock.
  ASSERT_TRUE(Eventually([&] { return clock.reads() >= 1; }));
  // An hour of program time has not passed, so the wait is still blocked.
  EXPECT_FALSE(done.load());
  // Moves program time past the deadline without real time passing. The wait must notice this by
  // itself and return kTimeout, or the join below hangs.
  clock.Advance(3600 * 1000);
  waiter.join();
  SetClock(nullptr);
  EXPECT_EQ(result, WaitResult::kTimeout);
}

TEST_F(NamedObjectsTest, TwoFoldersNeverSeeEachOthersObjects) {
  NamedEvent in_first;
  ASSERT_EQ(NamedEvent::Create("shared", EventReset::kManual, true, &in_first), kVeskOk);
  {
    // While `second` exists, names resolve in its folder. The same name here is another object,
    // unset and new.
    testing::TempIpcDir second;
    NamedEvent e;
    EXPECT_EQ(NamedEvent::Open("shared", &e), kVeskItemNotExisted);
    bool existed = true;
    ASSERT_EQ(NamedEvent::Create("shared", EventReset::kManual, false, &e, &existed), kVeskOk);
    EXPECT_FALSE(existed);
    EXPECT_EQ(e.Wait(0), WaitResult::kTimeout);
  }
  NamedEvent again;
  // With the inner folder gone, the name resolves in the first folder again, and its manual-reset
  // event is still set.
  ASSERT_EQ(NamedEvent::Open("shared", &again), kVeskOk);
  EXPECT_EQ(again.Wait(0), WaitResult::kSignaled);
}

TEST_F(NamedObjectsTest, ClosedHandlesFailPlainly) {
  // Default-constructed handles that were never opened.
  NamedEvent e;
  NamedMutex m;
  EXPECT_FALSE(e.Set());
  EXPECT_FALSE(e.Reset());
  EXPECT_EQ(e.Wait(0), WaitResult::kFailed);
  EXPECT_EQ(m.Wait(0), WaitResult::kFailed);
  EXPECT_FALSE(m.Release());
  Waitable* objects[] = {&e};
  EXPECT_EQ(WaitForAny(objects, 0).result, WaitResult::kFailed);
}

}  // namespace
}  // namespace vesk::platform
