#include "client/sync/work/delayed_work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/testing/fake_clock.h"

namespace vesk::client {
namespace {

using std::chrono::milliseconds;

// A clock that stands still: sleeping yields a little real time but moves no
// tick, so items with a delay never become due unless the test says so.
class StillClock : public platform::Clock {
 public:
  uint64_t TickCount64() override { return ms_.load(); }
  void SleepMs(uint32_t) override { std::this_thread::sleep_for(milliseconds(1)); }
  uint64_t FileTimeNow() override { return platform::kFileTimeUnixEpoch; }

 private:
  std::atomic<uint64_t> ms_{5000};
};

struct Run {
  int id;
  uint64_t tick;
};

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Run> runs;
  std::vector<int> released;

  void AddRun(int id) {
    std::lock_guard<std::mutex> guard(mu);
    runs.push_back({id, platform::GetClock().TickCount64()});
    cv.notify_all();
  }
  void AddRelease(int id) {
    std::lock_guard<std::mutex> guard(mu);
    released.push_back(id);
  }
  // Bounded in real time so that a broken queue fails instead of hanging.
  bool WaitForRuns(size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return runs.size() >= count; });
  }
  std::vector<int> RunIds() {
    std::lock_guard<std::mutex> guard(mu);
    std::vector<int> ids;
    for (const Run& r : runs) ids.push_back(r.id);
    return ids;
  }
  uint64_t TickOfRun(size_t index) {
    std::lock_guard<std::mutex> guard(mu);
    return runs.at(index).tick;
  }
  std::vector<int> Released() {
    std::lock_guard<std::mutex> guard(mu);
    return released;
  }
};

struct TestItem {
  WorkItem item;
  Recorder* recorder;
  DelayedWorkQueue* queue;
  int id;
  int requeues_left;
  uint32_t requeue_delay;
};

void RecordThenFinish(WorkItem* item) {
  TestItem* t = WorkItemAs<TestItem>(item);
  t->recorder->AddRun(t->id);
  if (t->requeues_left > 0) {
    --t->requeues_left;
    RequeueWorkItem(*t->queue, item, t->requeue_delay);
    return;
  }
  ReleaseWorkItem(item);
}

void CountedRelease(WorkItem* item) {
  TestItem* t = WorkItemAs<TestItem>(item);
  t->recorder->AddRelease(t->id);
  FreeWorkItemBlock(item);
}

class DelayedWorkQueueTest : public ::testing::Test {
 protected:
  void UseClock(platform::Clock* clock) { platform::SetClock(clock); }
  void TearDown() override {
    queue_.Stop();
    platform::SetClock(nullptr);
  }

  // An item queued now (on the clock in force) with `delay_ms`.
  TestItem* MakeItem(int id, uint32_t delay_ms, WorkItemHandler handler = RecordThenFinish) {
    TestItem* t = AllocWorkItemOf<TestItem>();
    t->item.kind = kWorkRemoteDelete;
    t->item.handler = handler;
    t->item.release = CountedRelease;
    t->item.enqueue_tick = platform::GetClock().TickCount();
    t->item.delay_ms = delay_ms;
    t->recorder = &recorder_;
    t->queue = &queue_;
    t->id = id;
    return t;
  }
  void Post(TestItem* t) { ASSERT_TRUE(queue_.Post(&t->item)); }

  Recorder recorder_;
  DelayedWorkQueue queue_;
};

// The worker is the only one to move the fake clock (its 200 ms pauses), so
// the tick at which each item runs is exact.
TEST_F(DelayedWorkQueueTest, ItemsRunOnceDueYoungerDueItemsFirst) {
  platform::FakeClock clock(100000);
  UseClock(&clock);
  const uint64_t start = clock.TickCount64();
  queue_.Init();
  Post(MakeItem(1, 5000));  // A: oldest, due last
  Post(MakeItem(2, 0));     // B: due at once
  Post(MakeItem(3, 1000));
  ASSERT_TRUE(queue_.Start());
  ASSERT_TRUE(recorder_.WaitForRuns(3));

  EXPECT_EQ(recorder_.RunIds(), (std::vector<int>{2, 3, 1}));
  const uint64_t delays[] = {0, 1000, 5000};
  for (size_t i = 0; i < 3; ++i) {
    uint64_t waited = recorder_.TickOfRun(i) - start;
    EXPECT_GE(waited, delays[i]) << "run " << i;
    EXPECT_LE(waited, delays[i] + DelayedWorkQueue::kNotDuePauseMs) << "run " << i;
  }
}

TEST_F(DelayedWorkQueueTest, DueItemsRunOldestFirst) {
  platform::FakeClock clock;
  UseClock(&clock);
  queue_.Init();
  for (int id = 1; id <= 4; ++id) Post(MakeItem(id, 0));
  ASSERT_TRUE(queue_.Start());
  ASSERT_TRUE(recorder_.WaitForRuns(4));
  EXPECT_EQ(recorder_.RunIds(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(DelayedWorkQueueTest, RequeuedItemWaitsItsRetryDelayWhileOthersRun) {
  platform::FakeClock clock;
  UseClock(&clock);
  const uint64_t start = clock.TickCount64();
  queue_.Init();
  TestItem* retrying = MakeItem(1, 0);
  retrying->requeues_left = 2;
  retrying->requeue_delay = 1000;
  Post(retrying);
  Post(MakeItem(2, 500));
  ASSERT_TRUE(queue_.Start());
  ASSERT_TRUE(recorder_.WaitForRuns(4));

  EXPECT_EQ(recorder_.RunIds(), (std::vector<int>{1, 2, 1, 1}));
  EXPECT_EQ(recorder_.TickOfRun(0), start);
  for (size_t later : {2u, 3u}) {
    uint64_t gap = recorder_.TickOfRun(later) - recorder_.TickOfRun(later == 2 ? 0 : 2);
    EXPECT_GE(gap, 1000u);
    EXPECT_LE(gap, 1000u + DelayedWorkQueue::kNotDuePauseMs);
  }
  // Item 1 is released once, after its last run, not when it is queued again.
  queue_.Stop();  // the last handler has returned
  EXPECT_EQ(recorder_.Released(), (std::vector<int>{2, 1}));
}

// The handler of item 1 takes along the due items of even id, at most two:
// not the odd one, not one still waiting its delay, not one past the bound.
std::vector<int> taken_along;

void TakeEvenOnesAlong(WorkItem* item) {
  TestItem* t = WorkItemAs<TestItem>(item);
  t->recorder->AddRun(t->id);
  for (WorkItem* other : t->queue->TakeDueMatching(
           [](const WorkItem& w) { return reinterpret_cast<const TestItem&>(w).id % 2 == 0; }, 2)) {
    taken_along.push_back(WorkItemAs<TestItem>(other)->id);
    ReleaseWorkItem(other);
  }
  ReleaseWorkItem(item);
}

TEST_F(DelayedWorkQueueTest, AHandlerTakesAlongDueMatchingItemsOldestFirstUpToItsBound) {
  platform::FakeClock clock;
  UseClock(&clock);
  taken_along.clear();
  queue_.Init();
  Post(MakeItem(1, 0, TakeEvenOnesAlong));
  Post(MakeItem(4, 5000));  // matches, not due
  Post(MakeItem(3, 0));     // due, does not match
  Post(MakeItem(2, 0));
  Post(MakeItem(6, 0));
  Post(MakeItem(8, 0));  // past the bound
  ASSERT_TRUE(queue_.RunOneDueItem());
  EXPECT_EQ(taken_along, (std::vector<int>{2, 6}));
  EXPECT_EQ(recorder_.Released(), (std::vector<int>{2, 6, 1}));

  while (queue_.RunOneDueItem()) {
  }
  EXPECT_EQ(recorder_.RunIds(), (std::vector<int>{1, 3, 8}));
  clock.Advance(5000);
  ASSERT_TRUE(queue_.RunOneDueItem());
  EXPECT_EQ(recorder_.RunIds(), (std::vector<int>{1, 3, 8, 4}));
}

TEST_F(DelayedWorkQueueTest, DelayCountsAcrossTheWrapOfTheTickCount) {
  // The 32-bit tick count wraps 300 ms after the item is queued.
  platform::FakeClock clock((uint64_t{1} << 32) - 300);
  UseClock(&clock);
  const uint64_t start = clock.TickCount64();
  queue_.Init();
  Post(MakeItem(1, 1000));
  ASSERT_TRUE(queue_.Start());
  ASSERT_TRUE(recorder_.WaitForRuns(1));
  uint64_t waited = recorder_.TickOfRun(0) - start;
  EXPECT_GE(waited, 1000u);
  EXPECT_LE(waited, 1000u + DelayedWorkQueue::kNotDuePauseMs);
}

TEST_F(DelayedWorkQueueTest, PostIsRefusedBeforeInitAndOnceStopped) {
  StillClock clock;
  UseClock(&clock);
  TestItem* early = MakeItem(1, 0);
  EXPECT_FALSE(queue_.Post(&early->item));
  ReleaseWorkItem(&early->item);  // refused: the builder frees it

  queue_.Init();
  ASSERT_TRUE(queue_.Start());
  queue_.Stop();
  EXPECT_FALSE(queue_.accepting());
  TestItem* late = MakeItem(2, 0);
  EXPECT_FALSE(queue_.Post(&late->item));
  ReleaseWorkItem(&late->item);
  EXPECT_EQ(recorder_.Released(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(recorder_.RunIds().empty());
}

TEST_F(DelayedWorkQueueTest, StopReleasesQueuedItemsOldestFirst) {
  StillClock clock;
  UseClock(&clock);
  queue_.Init();
  ASSERT_TRUE(queue_.Start());
  for (int id = 1; id <= 3; ++id) Post(MakeItem(id, 60000));
  // An item without a release function is one block; Stop frees it directly
  // (the leak checker of the asan build would see it otherwise).
  TestItem* plain = MakeItem(4, 60000);
  plain->item.release = nullptr;
  Post(plain);

  queue_.Stop();
  EXPECT_EQ(recorder_.Released(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(recorder_.RunIds().empty());
}

TEST_F(DelayedWorkQueueTest, QueueCanBeInitialisedAgainAfterStop) {
  platform::FakeClock clock;
  UseClock(&clock);
  queue_.Init();
  ASSERT_TRUE(queue_.Start());
  queue_.Stop();
  queue_.Init();
  Post(MakeItem(1, 0));
  ASSERT_TRUE(queue_.Start());
  ASSERT_TRUE(recorder_.WaitForRuns(1));
}

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
};
Gate* g_gate = nullptr;

void BlockUntilOpened(WorkItem* item) {
  {
    std::unique_lock<std::mutex> lock(g_gate->mu);
    g_gate->entered = true;
    g_gate->cv.notify_all();
    g_gate->cv.wait(lock, [] { return g_gate->open; });
  }
  RecordThenFinish(item);
}

TEST_F(DelayedWorkQueueTest, StopWaitsForTheRunningHandlerThenReleasesTheRest) {
  StillClock clock;
  UseClock(&clock);
  Gate gate;
  g_gate = &gate;
  queue_.Init();
  Post(MakeItem(1, 0, BlockUntilOpened));
  Post(MakeItem(2, 1000));
  Post(MakeItem(3, 1000));
  ASSERT_TRUE(queue_.Start());
  {
    std::unique_lock<std::mutex> lock(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
  }

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    queue_.Stop();
    stopped = true;
  });
  while (queue_.accepting()) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(stopped.load());
  EXPECT_TRUE(recorder_.Released().empty());

  {
    std::lock_guard<std::mutex> guard(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(recorder_.RunIds(), (std::vector<int>{1}));
  EXPECT_EQ(recorder_.Released(), (std::vector<int>{1, 2, 3}));
  g_gate = nullptr;
}

void FreeThenThrow(WorkItem* item) {
  ReleaseWorkItem(item);
  throw std::runtime_error("handler failed");
}

TEST_F(DelayedWorkQueueTest, AFailingHandlerDoesNotStopTheWorker) {
  platform::FakeClock clock;
  UseClock(&clock);
  queue_.Init();
  Post(MakeItem(1, 0, FreeThenThrow));
  Post(MakeItem(2, 0));
  ASSERT_TRUE(queue_.Start());
  ASSERT_TRUE(recorder_.WaitForRuns(1));
  EXPECT_EQ(recorder_.RunIds(), (std::vector<int>{2}));
}

// Producers that race Stop: every item must end exactly once, run and
// released by its handler, released by Stop, or refused and released by its
// producer. An item that slipped in after Stop drained the list would never
// be released (and the asan build would report it).
TEST_F(DelayedWorkQueueTest, EveryItemPostedWhileStoppingIsReleasedOnce) {
  StillClock clock;
  UseClock(&clock);
  constexpr int kProducers = 4;
  constexpr int kItemsEach = 300;
  queue_.Init();
  ASSERT_TRUE(queue_.Start());
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItemsEach; ++i) {
        // Half run at once, half wait out a delay that never passes.
        TestItem* t = MakeItem(p * kItemsEach + i, i % 2 == 0 ? 0 : 60000);
        if (!queue_.Post(&t->item)) {
          ++refused;
          ReleaseWorkItem(&t->item);
        }
      }
    });
  }
  queue_.Stop();
  for (std::thread& producer : producers) producer.join();
  std::vector<int> released = recorder_.Released();
  EXPECT_EQ(released.size(), static_cast<size_t>(kProducers * kItemsEach));
  std::sort(released.begin(), released.end());
  EXPECT_EQ(std::adjacent_find(released.begin(), released.end()), released.end());
}

TEST(ProcessWorkQueueTest, PostWorkItemAnswersOneWhileRunningAndZeroAfterStop) {
  Recorder recorder;
  auto make = [&](int id) {
    TestItem* t = AllocWorkItemOf<TestItem>();
    t->item.handler = RecordThenFinish;
    t->item.release = CountedRelease;
    t->item.enqueue_tick = platform::GetClock().TickCount();
    t->recorder = &recorder;
    t->queue = &ProcessWorkQueue();
    t->id = id;
    return &t->item;
  };
  InitDelayedWorkQueue();
  ASSERT_TRUE(StartDelayedWorkQueue());
  EXPECT_EQ(PostWorkItem(make(1)), 1);
  ASSERT_TRUE(recorder.WaitForRuns(1));
  StopDelayedWorkQueue();
  WorkItem* refused = make(2);
  EXPECT_EQ(PostWorkItem(refused), 0);
  ReleaseWorkItem(refused);
  EXPECT_EQ(recorder.Released(), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vesk::client
