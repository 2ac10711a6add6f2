/*
 * Tests the recursive reader-writer lock through its C entry points, checking both the return
 * values and the lock's internal state. The fixture creates one lock per test. Its helpers read
 * holders, reader_count, writer_count and writer under the lock's own mutex, so each check sees a
 * consistent snapshot instead of racing the lock's code. Cross-thread tests order their steps with
 * latches or by polling those counters through AwaitState, so a waiter is known to be queued
 * before any step that depends on it. Timed cases measure elapsed steady_clock time to show that a
 * time-out really waited.
 */
#include "util/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/thread_id.h"
#include "util/vesk_util.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vesk::platform::CurrentThreadId;

class RWLockTest : public ::testing::Test {
 protected:
  // InitRWLock answers non-zero on success; the ASSERT stops the test before any call touches a
  // lock that failed to initialise.
  void SetUp() override { ASSERT_NE(InitRWLock(&lock_), 0); }
  void TearDown() override { DeleteRWLock(&lock_); }

  // Finds the calling thread's record in holders and answers 0 when it has none. The tests read
  // hold_count as write holds in the upper 16 bits and read holds in the lower 16.
  uint32_t HoldCount(uint32_t thread_id) {
    std::lock_guard<std::mutex> guard(lock_.mutex);
    for (const RWLockHolder& holder : lock_.holders) {
      if (holder.thread_id == thread_id) return holder.hold_count;
    }
    return 0;
  }
  // Counts reading threads, not holds: one thread with two read holds counts 1, and a thread that
  // upgraded leaves this count while it writes.
  uint32_t Readers() {
    std::lock_guard<std::mutex> guard(lock_.mutex);
    return lock_.reader_count;
  }
  // Counts the owner plus queued writers, so one writer holding and one waiting gives 2; tests
  // poll this to know a waiter has queued.
  uint32_t Writers() {
    std::lock_guard<std::mutex> guard(lock_.mutex);
    return lock_.writer_count;
  }
  // Thread id of the current write owner, 0 when nobody writes.
  uint32_t Owner() {
    std::lock_guard<std::mutex> guard(lock_.mutex);
    return lock_.writer;
  }
  // Waits (real time, bounded) until another thread has reached a state.
  void AwaitState(const std::function<bool()>& reached) {
    // A 20 s deadline turns a hang into a failure; an ASSERT inside this helper returns only from
    // the helper, not from the calling test.
    auto give_up = steady_clock::now() + std::chrono::seconds(20);
    while (!reached()) {
      ASSERT_LT(steady_clock::now(), give_up) << "state never reached";
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  // Runs `body` on another thread; the returned thread must be joined.
  std::thread Run(std::function<void()> body) { return std::thread(std::move(body)); }

  // Shared by the test thread and every thread it starts; each test leaves it with no holds before
  // TearDown deletes it.
  RWLock lock_;
};

// A sole reader upgrades with time-out 0 because no other thread reads, and dropping the write
// hold restores it as a reader with both read holds.
TEST_F(RWLockTest, ReadReadWriteAsSoleReaderThenBackToReader) {
  const uint32_t me = CurrentThreadId();
  ASSERT_EQ(AcquireReaderLock2(&lock_, 0), 1);
  ASSERT_EQ(AcquireReaderLock2(&lock_, 0), 1);
  ASSERT_EQ(AcquireWriterLock2(&lock_, 0), 1);  // upgrade without waiting
  // 0x10002 is one write hold in the upper half plus two read holds in the lower half.
  EXPECT_EQ(HoldCount(me), 0x10002u);
  EXPECT_EQ(Readers(), 0u);
  EXPECT_EQ(Writers(), 1u);
  ReleaseWriterLock2(&lock_);
  EXPECT_EQ(HoldCount(me), 2u);
  EXPECT_EQ(Readers(), 1u);
  EXPECT_EQ(Writers(), 0u);
  ReleaseReaderLock2(&lock_);
  ReleaseReaderLock2(&lock_);
  EXPECT_EQ(HoldCount(me), 0u);
  EXPECT_EQ(Readers(), 0u);
}

TEST_F(RWLockTest, WriteThenReadAndReleaseAll) {
  const uint32_t me = CurrentThreadId();
  ASSERT_EQ(AcquireWriterLock2(&lock_, 0), 1);
  ASSERT_EQ(AcquireWriterLock2(&lock_, 0), 1);
  ASSERT_EQ(AcquireReaderLock2(&lock_, 0), 1);
  // 0x20001: two write holds, plus one read hold taken while writing.
  EXPECT_EQ(HoldCount(me), 0x20001u);
  ReleaseAllRWLocks2(&lock_);
  EXPECT_EQ(HoldCount(me), 0u);
  // Written by the other thread and read only after join, which orders the two accesses.
  int other = -1;
  Run([&] {
    other = AcquireWriterLock2(&lock_, 0);
    ReleaseWriterLock2(&lock_);
  }).join();
  EXPECT_EQ(other, 1);
}

TEST_F(RWLockTest, ReleaseAllOfReadHolds) {
  ASSERT_EQ(AcquireReaderLock2(&lock_, 0), 1);
  ASSERT_EQ(AcquireReaderLock2(&lock_, 0), 1);
  // Drops both read holds at once, so the try-write below finds no reader left.
  ReleaseAllRWLocks2(&lock_);
  EXPECT_EQ(Readers(), 0u);
  EXPECT_EQ(AcquireWriterLock2(&lock_, 0), 1);
  ReleaseWriterLock2(&lock_);
}

// Writer preference: with a writer waiting, a newcomer does not get a read
// hold, while a thread that already reads does.
TEST_F(RWLockTest, WaitingWriterKeepsNewReadersOut) {
  ASSERT_EQ(AcquireReaderLock2(&lock_, 0), 1);
  // Blocks behind the test's read hold until both of that thread's holds are released below.
  std::thread writer = Run([&] {
    EXPECT_EQ(AcquireWriterLock2(&lock_, kVeskInfinite), 1);
    ReleaseWriterLock2(&lock_);
  });
  // The writer cannot hold while the test reads, so a count of 1 means it is queued.
  AwaitState([&] { return Writers() == 1; });
  int newcomer_try = -1;
  int newcomer_wait = -1;
  Run([&] {
    newcomer_try = AcquireReaderLock2(&lock_, 0);
    auto start = steady_clock::now();
    newcomer_wait = AcquireReaderLock2(&lock_, 30);
    // The timed call really waits its full 30 ms before failing, rather than answering early.
    EXPECT_GE(steady_clock::now() - start, milliseconds(30));
  }).join();
  EXPECT_EQ(newcomer_try, 0);
  EXPECT_EQ(newcomer_wait, 0);
  EXPECT_EQ(AcquireReaderLock2(&lock_, 0), 1);  // already reads: no wait
  ReleaseReaderLock2(&lock_);
  // The second release frees the thread's last read hold, which lets the queued writer in; join
  // then waits for it to finish.
  ReleaseReaderLock2(&lock_);
  writer.join();
  EXPECT_EQ(Writers(), 0u);
}

// A reader that waits behind a writer gets in once the writer leaves.
TEST_F(RWLockTest, WaitingReaderEntersAfterWriter) {
  ASSERT_EQ(AcquireWriterLock2(&lock_, 0), 1);
  // Atomic because the test reads it while the reader thread may write it.
  std::atomic<int> got{-1};
  std::thread reader = Run([&] {
    got = AcquireReaderLock2(&lock_, kVeskInfinite);
    ReleaseReaderLock2(&lock_);
  });
  // Once waiting_readers is 1 the reader is blocked, so got still being -1 shows it has not
  // entered.
  AwaitState([&] {
    std::lock_guard<std::mutex> guard(lock_.mutex);
    return lock_.waiting_readers == 1;
  });
  EXPECT_EQ(got, -1);
  ReleaseWriterLock2(&lock_);
  reader.join();
  EXPECT_EQ(got, 1);
}

// A release hands the lock to the waiting writer at once: nobody can take it
// between the release and the waiter's wake-up.
TEST_F(RWLockTest, ReleaseHandsTheLockToTheWaitingWriter) {
  ASSERT_EQ(AcquireWriterLock2(&lock_, 0), 1);
  // Stored before the waiter queues, so it is already set by the time Writers() reaches 2.
  std::atomic<uint32_t> waiter_id{0};
  // Keeps the waiter holding the lock until the test has checked owner and both try calls.
  std::latch may_release(1);
  std::thread waiter = Run([&] {
    waiter_id = CurrentThreadId();
    EXPECT_EQ(AcquireWriterLock2(&lock_, kVeskInfinite), 1);
    may_release.wait();
    ReleaseWriterLock2(&lock_);
  });
  AwaitState([&] { return Writers() == 2; });
  ReleaseWriterLock2(&lock_);
  // Owner is already the waiter right after the release, before the waiter's thread need run.
  EXPECT_EQ(Owner(), waiter_id.load());
  EXPECT_EQ(AcquireWriterLock2(&lock_, 0), 0);
  EXPECT_EQ(AcquireReaderLock2(&lock_, 0), 0);
  may_release.count_down();
  waiter.join();
  EXPECT_EQ(Owner(), 0u);
  EXPECT_EQ(AcquireReaderLock2(&lock_, 0), 1);
  ReleaseReaderLock2(&lock_);
}

// Waiting writers are served in arrival order.
TEST_F(RWLockTest, WritersAreServedInOrder) {
  ASSERT_EQ(AcquireWriterLock2(&lock_, 0), 1);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value so each thread records its own index; everything else is shared by
    // reference.
    writers.push_back(Run([&, i] {
      ASSERT_EQ(AcquireWriterLock2(&lock_, kVeskInfinite), 1);
      {
        std::lock_guard<std::mutex> guard(order_mutex);
        order.push_back(i);
      }
      ReleaseWriterLock2(&lock_);
    }));
    // Starts writer i+1 only after writer i has queued (the owner plus i+1 waiters), which fixes
    // the arrival order as 0, 1, 2, 3.
    AwaitState([&] { return Writers() == static_cast<uint32_t>(i + 2); });
  }
  // Each release hands the lock to the next queued writer, so the recorded order is the queue
  // order.
  ReleaseWriterLock2(&lock_);
  for (auto& t : writers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(RWLockTest, WriterTimesOutAndLetsReadersBackIn) {
  // This read hold outlives the writer's 40 ms limit, so the writer must time out.
  ASSERT_EQ(AcquireReaderLock2(&lock_, 0), 1);
  int result = -1;
  std::thread writer = Run([&] {
    auto start = steady_clock::now();
    result = AcquireWriterLock2(&lock_, 40);
    EXPECT_GE(steady_clock::now() - start, milliseconds(40));
  });
  // A newcomer queued behind the writer gets in when the writer gives up.
  AwaitState([&] { return Writers() == 1; });
  int reader = -1;
  std::thread newcomer = Run([&] {
    // Queues behind the waiting writer and enters only after that writer gives up.
    reader = AcquireReaderLock2(&lock_, kVeskInfinite);
    ReleaseReaderLock2(&lock_);
  });
  writer.join();
  newcomer.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(reader, 1);
  EXPECT_EQ(Writers(), 0u);
  // The writer's time-out left the test thread's own read hold in place.
  EXPECT_EQ(HoldCount(CurrentThreadId()), 1u);
  ReleaseReaderLock2(&lock_);
}

TEST_F(RWLockTest, TryWriteFailsWhileReadOrWritten) {
  // held ensures the other thread reads before the checks; done keeps it reading until they
  // finish.
  std::latch held(1), done(1);
  std::thread reader = Run([&] {
    ASSERT_EQ(AcquireReaderLock2(&lock_, 0), 1);
    held.count_down();
    done.wait();
    ReleaseReaderLock2(&lock_);
  });
  held.wait();
  EXPECT_EQ(AcquireWriterLock2(&lock_, 0), 0);
  // A new reader still gets in here because no writer is waiting, only another reader.
  EXPECT_EQ(AcquireReaderLock2(&lock_, 0), 1);
  ReleaseReaderLock2(&lock_);
  done.count_down();
  reader.join();
  EXPECT_EQ(HoldCount(CurrentThreadId()), 0u);
  EXPECT_EQ(Writers(), 0u);
}

// An upgrade that has to wait returns at its time-out with its read hold,
// even while a writer waits behind the other reader; the other reader lets go
// only after the upgrade gave up, so waiting longer would hang the test.
TEST_F(RWLockTest, UpgradeHonoursItsTimeout) {
  const uint32_t me = CurrentThreadId();
  std::latch other_reads(1), upgrade_done(1);
  std::thread other = Run([&] {
    ASSERT_EQ(AcquireReaderLock2(&lock_, 0), 1);
    other_reads.count_down();
    upgrade_done.wait();
    ReleaseReaderLock2(&lock_);
  });
  std::thread writer;
  other_reads.wait();
  ASSERT_EQ(AcquireReaderLock2(&lock_, 0), 1);
  writer = Run([&] {
    EXPECT_EQ(AcquireWriterLock2(&lock_, kVeskInfinite), 1);
    ReleaseWriterLock2(&lock_);
  });
  AwaitState([&] { return Writers() == 1; });
  // A try-upgrade fails at once while the other thread still reads.
  EXPECT_EQ(AcquireWriterLock2(&lock_, 0), 0);
  auto start = steady_clock::now();
  EXPECT_EQ(AcquireWriterLock2(&lock_, 50), 0);
  EXPECT_GE(steady_clock::now() - start, milliseconds(50));
  EXPECT_EQ(HoldCount(me), 1u);
  EXPECT_EQ(Readers(), 2u);
  EXPECT_EQ(Writers(), 1u);  // the queued writer only
  // Lets the other reader leave only after the upgrade has given up; the test's own release then
  // admits the queued writer.
  upgrade_done.count_down();
  other.join();
  ReleaseReaderLock2(&lock_);
  writer.join();
  EXPECT_EQ(Writers(), 0u);
  EXPECT_EQ(Readers(), 0u);
}

// A waiting upgrader is handed the lock when the other reader leaves, ahead
// of a writer that queued before it.
TEST_F(RWLockTest, UpgradeWaitsForTheOtherReaders) {
  std::latch other_reads(1), may_leave(1);
  std::vector<char> order;
  std::mutex order_mutex;
  auto note = [&](char c) {
    std::lock_guard<std::mutex> guard(order_mutex);
    order.push_back(c);
  };
  std::thread other = Run([&] {
    ASSERT_EQ(AcquireReaderLock2(&lock_, 0), 1);
    other_reads.count_down();
    may_leave.wait();
    ReleaseReaderLock2(&lock_);
  });
  other_reads.wait();
  ASSERT_EQ(AcquireReaderLock2(&lock_, 0), 1);
  std::thread writer = Run([&] {
    ASSERT_EQ(AcquireWriterLock2(&lock_, kVeskInfinite), 1);
    note('w');
    ReleaseWriterLock2(&lock_);
  });
  AwaitState([&] { return Writers() == 1; });
  std::thread releaser = Run([&] {
    // A count of 2 means the upgrade below has queued behind the other reader, so that reader's
    // release is what hands it the lock.
    AwaitState([&] { return Writers() == 2; });  // the upgrade below waits
    may_leave.count_down();
  });
  ASSERT_EQ(AcquireWriterLock2(&lock_, kVeskInfinite), 1);
  note('u');
  // 0x10001: the upgrade's write hold plus the original read hold.
  EXPECT_EQ(HoldCount(CurrentThreadId()), 0x10001u);
  ReleaseWriterLock2(&lock_);
  ReleaseReaderLock2(&lock_);
  releaser.join();
  other.join();
  writer.join();
  EXPECT_EQ(order, (std::vector<char>{'u', 'w'}));
}

// Two readers that both upgrade without limit do not deadlock; each gets
// write access in turn.
TEST_F(RWLockTest, TwoUpgradersDoNotDeadlock) {
  // Repeated so that different interleavings of the two upgrades are tried.
  for (int round = 0; round < 20; ++round) {
    std::latch both_read(2);
    std::atomic<int> inside{0};
    auto body = [&] {
      ASSERT_EQ(AcquireReaderLock2(&lock_, kVeskInfinite), 1);
      // Both threads hold a read before either upgrades, so each upgrade sees another reader.
      both_read.arrive_and_wait();
      ASSERT_EQ(AcquireWriterLock2(&lock_, kVeskInfinite), 1);
      // inside counts threads in the write section; 1 shows that only one upgrader writes at a
      // time.
      EXPECT_EQ(++inside, 1);
      --inside;
      ReleaseWriterLock2(&lock_);
      ReleaseReaderLock2(&lock_);
    };
    std::thread a = Run(body);
    std::thread b = Run(body);
    a.join();
    b.join();
    ASSERT_EQ(Readers(), 0u);
    ASSERT_EQ(Writers(), 0u);
  }
}

// While one reader waits to upgrade, a second upgrade with a time limit gets
// 0 at once and keeps its read hold (waiting would only block both).
TEST_F(RWLockTest, SecondTimedUpgradeAnswersAtOnce) {
  std::latch second_reads(1);
  int first = -1;
  std::thread first_upgrader = Run([&] {
    ASSERT_EQ(AcquireReaderLock2(&lock_, 0), 1);
    second_reads.wait();
    // Queues because the test thread also reads; it gets in once that read hold is released below.
    first = AcquireWriterLock2(&lock_, kVeskInfinite);
    ReleaseAllRWLocks2(&lock_);
  });
  ASSERT_EQ(AcquireReaderLock2(&lock_, 0), 1);
  second_reads.count_down();
  AwaitState([&] { return Writers() == 1; });
  auto start = steady_clock::now();
  // A 10000 ms limit must still fail well under 5 s, showing the call answered without waiting.
  EXPECT_EQ(AcquireWriterLock2(&lock_, 10000), 0);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(HoldCount(CurrentThreadId()), 1u);
  // Lets the first upgrader finish; it then drops both its write and read holds through
  // release-all.
  ReleaseReaderLock2(&lock_);
  first_upgrader.join();
  EXPECT_EQ(first, 1);
}

// The table of holding threads has no fixed size.
TEST_F(RWLockTest, ManyThreadsHoldAtOnce) {
  constexpr int kThreads = 40;
  std::latch all_hold(kThreads), may_release(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(Run([&] {
      EXPECT_EQ(AcquireReaderLock2(&lock_, 0), 1);
      all_hold.count_down();
      may_release.wait();
      ReleaseReaderLock2(&lock_);
    }));
  }
  all_hold.wait();
  EXPECT_EQ(Readers(), static_cast<uint32_t>(kThreads));
  // Any one of the 40 readers is enough to make a try-write fail.
  EXPECT_EQ(AcquireWriterLock2(&lock_, 0), 0);
  may_release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(AcquireWriterLock2(&lock_, 0), 1);
  ReleaseWriterLock2(&lock_);
}

TEST_F(RWLockTest, ReleasesWithoutHoldsChangeNothing) {
  ASSERT_EQ(AcquireReaderLock2(&lock_, 0), 1);
  int result = -1;
  Run([&] {
    // This thread holds nothing, so all three releases must leave the main thread's read hold and
    // the counters untouched.
    ReleaseReaderLock2(&lock_);
    ReleaseWriterLock2(&lock_);
    ReleaseAllRWLocks2(&lock_);
    result = AcquireReaderLock2(&lock_, 0);
    ReleaseReaderLock2(&lock_);
  }).join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Readers(), 1u);
  // Releasing a write hold the thread does not have leaves its read hold as it was.
  ReleaseWriterLock2(&lock_);  // holds only read
  EXPECT_EQ(HoldCount(CurrentThreadId()), 1u);
  ReleaseReaderLock2(&lock_);
  EXPECT_EQ(Readers(), 0u);
}

// Many threads mixing nested reads, writes and upgrades: a writer is always
// alone, and the data it guards stays consistent (tsan checks the ordering).
TEST_F(RWLockTest, MixedLoadKeepsWritersAlone) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::atomic<int> readers_in{0}, writers_in{0};
  // Plain integers, protected only by the lock; tsan reports a race if the lock ever lets a writer
  // overlap.
  uint64_t guarded_a = 0, guarded_b = 0;  // equal whenever no writer is inside
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(Run([&, t] {
      // Seeding with the thread index repeats each thread's choice sequence, although scheduling
      // still varies between runs.
      std::mt19937 gen(static_cast<uint32_t>(t));
      for (int i = 0; i < kRounds; ++i) {
        auto write = [&] {
          // Exactly one writer and no readers may be inside while the guarded pair is changed.
          EXPECT_EQ(++writers_in, 1);
          EXPECT_EQ(readers_in.load(), 0);
          ++guarded_a;
          ++guarded_b;
          --writers_in;
        };
        switch (gen() % 4) {
          case 0:
            if (AcquireReaderLock2(&lock_, kVeskInfinite) == 1) {
              ++readers_in;
              EXPECT_EQ(writers_in.load(), 0);
              EXPECT_EQ(guarded_a, guarded_b);
              EXPECT_EQ(AcquireReaderLock2(&lock_, 0), 1);  // nested
              ReleaseReaderLock2(&lock_);
              --readers_in;
              ReleaseReaderLock2(&lock_);
            }
            break;
          case 1:
            if (AcquireWriterLock2(&lock_, kVeskInfinite) == 1) {
              write();
              ReleaseWriterLock2(&lock_);
            }
            break;
          case 2:
            if (AcquireReaderLock2(&lock_, kVeskInfinite) == 1) {
              // An upgrade with either no limit or 1 ms; a failure leaves the read hold, which is
              // released next.
              if (AcquireWriterLock2(&lock_, gen() % 2 ? kVeskInfinite : 1) == 1) {
                write();
                ReleaseWriterLock2(&lock_);
              }
              ReleaseReaderLock2(&lock_);
            }
            break;
          case 3:
            // gen() % 3 gives a limit of 0, 1 or 2 ms, where 0 is a plain try.
            if (AcquireWriterLock2(&lock_, gen() % 3) == 1) {
              // A read nested inside a write, dropped together with the write by release-all.
              EXPECT_EQ(AcquireReaderLock2(&lock_, 0), 1);
              write();
              ReleaseAllRWLocks2(&lock_);
            }
            break;
        }
      }
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(guarded_a, guarded_b);
  EXPECT_EQ(Readers(), 0u);
  EXPECT_EQ(Writers(), 0u);
  std::lock_guard<std::mutex> guard(lock_.mutex);
  // After every final release each thread's record has been removed from holders.
  EXPECT_TRUE(lock_.holders.empty());
}

}  // namespace
