/*
 * Checks FILETIME and Unix conversions in both directions, the real clock's forward movement, and
 * a fake clock installed through SetClock. Each test that installs a fake removes it again.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_clock.h"

namespace vesk::platform {
namespace {

TEST(ClockTest, FileTimeUnixConversions) {
  struct Case {
    uint64_t file_time;
    int64_t unix_seconds;
  } const cases[] = {
      {kFileTimeUnixEpoch, 0},
      {kFileTimeUnixEpoch + 10000000ULL, 1},
      // 2038-01-19 03:14:08, one past the 32-bit limit: needs 64 bits.
      {kFileTimeUnixEpoch + 2147483648ULL * 10000000ULL, 2147483648LL},
      {kFileTimeUnixEpoch - 10000000ULL, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileTimeToUnixSeconds(c.file_time), c.unix_seconds) << c.file_time;
    EXPECT_EQ(UnixSecondsToFileTime(c.unix_seconds), c.file_time) << c.unix_seconds;
  }
  // Sub-second parts are dropped toward the earlier second.
  EXPECT_EQ(FileTimeToUnixSeconds(kFileTimeUnixEpoch + 19999999ULL), 1);
}

TEST(ClockTest, SystemClockMovesForward) {
  Clock& clock = GetClock();
  uint64_t t0 = clock.TickCount64();
  clock.SleepMs(5);
  EXPECT_GE(clock.TickCount64() - t0, 5u);
  // Now is after 2020-01-01 as FILETIME.
  EXPECT_GT(clock.FileTimeNow(), UnixSecondsToFileTime(1577836800));
}

TEST(ClockTest, FakeClockIsInstalledAndAdvancesOnSleep) {
  FakeClock fake(5000);
  SetClock(&fake);
  uint64_t ft = GetClock().FileTimeNow();
  GetClock().SleepMs(95000);  // returns at once
  // The fake started at 5000 ms, so a 95000 ms sleep must leave 100000. FILETIME must move by
  // 95000 ms times 10000 ticks per millisecond.
  EXPECT_EQ(GetClock().TickCount64(), 100000u);
  EXPECT_EQ(GetClock().FileTimeNow() - ft, 95000u * 10000u);
  // Restores the system clock while fake is still alive, as SetClock requires.
  SetClock(nullptr);
  EXPECT_NE(&GetClock(), &fake);
}

TEST(ClockTest, TickCountWrapsAsThirtyTwoBits) {
  FakeClock fake(0xFFFFFFF0ULL);
  uint32_t before = fake.TickCount();
  fake.Advance(0x20);
  // 0xFFFFFFF0 + 0x20 truncates to 0x10, yet the unsigned difference 0x10 - 0xFFFFFFF0 still gives
  // 0x20.
  EXPECT_EQ(static_cast<uint32_t>(fake.TickCount() - before), 0x20u);
}

}  // namespace
}  // namespace vesk::platform
