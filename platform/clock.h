// The one source of time for the whole code base. Production code asks
// GetClock(); a test installs a fake clock (platform/testing/fake_clock.h) so
// that no test sleeps through a real time-out.
#ifndef VESK_PLATFORM_CLOCK_H_
#define VESK_PLATFORM_CLOCK_H_

#include <cstdint>

namespace vesk::platform {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
inline constexpr uint64_t kFileTimeTicksPerSecond = 10000000ULL;

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds from an arbitrary start; never goes back.
  virtual uint64_t TickCount64() = 0;
  // The 32-bit tick count that wraps after 49.7 days; compare two of them
  // only by unsigned difference.
  uint32_t TickCount() { return static_cast<uint32_t>(TickCount64()); }
  virtual void SleepMs(uint32_t ms) = 0;
  // Now as FILETIME: 100 ns intervals since 1601-01-01 UTC.
  virtual uint64_t FileTimeNow() = 0;
};

// The clock in force: the system clock unless a test installed another.
Clock& GetClock();
// Installs `clock` (nullptr restores the system clock). The caller keeps
// ownership and must restore before destroying it.
void SetClock(Clock* clock);

// A moment in the machine's local time zone.
struct LocalTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};
// `file_time` (UTC) in local time; all zero for a time the system cannot convert.
LocalTime ToLocalTime(uint64_t file_time);

// Conversions between FILETIME and Unix seconds, in 64 bits. A FILETIME
// before 1970 converts to a negative Unix time.
int64_t FileTimeToUnixSeconds(uint64_t file_time);
uint64_t UnixSecondsToFileTime(int64_t unix_seconds);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_CLOCK_H_
