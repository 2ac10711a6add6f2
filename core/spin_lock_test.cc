/*
 * Checks spin-lock acquisition, refusal and release values, owner-name truncation, waiting under
 * an injected fake clock, and the per-thread recursion of the section lock.
 */
#include "core/spin_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/section_lock.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"

namespace vesk::core {
namespace {

TEST(SpinLockTest, AcquireReleaseAndRefusal) {
  uint32_t word = 0;
  EXPECT_EQ(ReleaseSpinLock(&word), 0u);  // releasing a free word
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(AcquireSpinLock(&word, false, "first", 10), 1);
  EXPECT_EQ(word, 1u);
  // The refused attempt records nothing, so the owner stays "first".
  EXPECT_EQ(AcquireSpinLock(&word, false, "second", 20), 0);
  EXPECT_EQ(LastSpinLockOwner().name, "first");
  EXPECT_EQ(LastSpinLockOwner().line, 10u);
  EXPECT_EQ(ReleaseSpinLock(&word), 1u);
  EXPECT_EQ(word, 0u);

  alignas(4) uint8_t bytes[8] = {};
  // One byte past a 4-aligned array is misaligned, so the lock refuses it.
  EXPECT_EQ(AcquireSpinLock(reinterpret_cast<uint32_t*>(bytes + 1), false, "odd", 1), 0);
}

TEST(SpinLockTest, LongOwnerNamesKeepTheirFirst39Characters) {
  uint32_t word = 0;
  const std::string name(50, 'n');
  // The 51-character name is cut to its first 39 characters, which drops the trailing X.
  ASSERT_EQ(AcquireSpinLock(&word, false, (name + "X").c_str(), 7), 1);
  EXPECT_EQ(LastSpinLockOwner().name, std::string(39, 'n'));
  ReleaseSpinLock(&word);
  ASSERT_EQ(AcquireSpinLock(&word, false, nullptr, 8), 1);
  EXPECT_EQ(LastSpinLockOwner().name, "");
  ReleaseSpinLock(&word);
}

// A waiter polls in 20 ms sleeps of the injected clock until the holder
// lets go, and only then holds the word.
TEST(SpinLockTest, WaiterPollsInStepsOf20MsUntilReleased) {
  platform::FakeClock clock;
  platform::SetClock(&clock);
  uint32_t word = 0;
  ASSERT_EQ(AcquireSpinLock(&word, false, "holder", 1), 1);
  const uint64_t start = clock.TickCount64();
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    EXPECT_EQ(AcquireSpinLock(&word, true, "waiter", 2), 1);
    acquired = true;
  });
  while (clock.TickCount64() - start < 200) std::this_thread::yield();
  EXPECT_FALSE(acquired.load());
  EXPECT_EQ(ReleaseSpinLock(&word), 1u);
  waiter.join();
  EXPECT_TRUE(acquired.load());
  // The waiter's time is counted only in whole polls, so the elapsed span is a multiple of 20,
  // such as 220.
  EXPECT_EQ((clock.TickCount64() - start) % kSpinWaitMs, 0u);
  EXPECT_EQ(LastSpinLockOwner().name, "waiter");
  EXPECT_EQ(ReleaseSpinLock(&word), 1u);
  // Detaches the fake clock before it leaves scope.
  platform::SetClock(nullptr);
}

TEST(SectionLockTest, RecursivePerThreadAndIgnoresForeignRelease) {
  SectionLock section;
  section.Lock();
  // The owner now holds the section twice.
  EXPECT_TRUE(section.TryLock());  // the owner enters again
  std::thread other([&] {
    EXPECT_FALSE(section.TryLock());
    section.Unlock();  // not the owner: ignored
  });
  other.join();
  // One of the two entries is released, so this thread still holds the section.
  section.Unlock();
  std::thread still_held([&] { EXPECT_FALSE(section.TryLock()); });
  still_held.join();
  // The second release frees the section for other threads.
  section.Unlock();
  std::thread now_free([&] {
    EXPECT_TRUE(section.TryLock());
    section.Unlock();
  });
  now_free.join();
}

}  // namespace
}  // namespace vesk::core
