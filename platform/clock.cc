/*
 * Supplies the process-wide clock and the FILETIME conversions. The system clock uses POSIX
 * monotonic and real-time clocks. SetClock can replace it through an atomic pointer that GetClock
 * reads on every call. FILETIME values convert to Unix seconds and to local calendar fields.
 */
#include "platform/clock.h"

#include <time.h>

#include <atomic>

namespace vesk::platform {
namespace {

class SystemClock : public Clock {
 public:
  uint64_t TickCount64() override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  }

  void SleepMs(uint32_t ms) override {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    // When a signal interrupts the sleep, nanosleep stores the time still left in ts, so each
    // further pass sleeps only the remainder.
    while (nanosleep(&ts, &ts) != 0) {
    }
  }

  uint64_t FileTimeNow() override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return kFileTimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * kFileTimeTicksPerSecond +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
  }
};

SystemClock g_system_clock;
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& GetClock() {
  // Null means no test clock is installed. The acquire load pairs with SetClock's release store,
  // so an installed clock is seen fully constructed.
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : g_system_clock;
}

void SetClock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

int64_t FileTimeToUnixSeconds(uint64_t file_time) {
  // Signed arithmetic on the difference keeps times before 1970 correct.
  if (file_time >= kFileTimeUnixEpoch) {
    return static_cast<int64_t>((file_time - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond);
  }
  uint64_t before = kFileTimeUnixEpoch - file_time;
  // Rounds toward the earlier second. One tick before 1970 gives before = 1, and (1 + 9999999) /
  // 10000000 = 1, so the result is -1.
  return -static_cast<int64_t>((before + kFileTimeTicksPerSecond - 1) / kFileTimeTicksPerSecond);
}

uint64_t UnixSecondsToFileTime(int64_t unix_seconds) {
  // Signed arithmetic lets negative seconds land before the epoch: -1 gives kFileTimeUnixEpoch -
  // 10000000.
  return static_cast<uint64_t>(static_cast<int64_t>(kFileTimeUnixEpoch) +
                               unix_seconds * static_cast<int64_t>(kFileTimeTicksPerSecond));
}

LocalTime ToLocalTime(uint64_t file_time) {
  LocalTime out;
  if (file_time < kFileTimeUnixEpoch) return out;
  const uint64_t since_epoch = file_time - kFileTimeUnixEpoch;
  const time_t seconds = static_cast<time_t>(since_epoch / kFileTimeTicksPerSecond);
  struct tm parts {};
  if (localtime_r(&seconds, &parts) == nullptr) return out;
  out.year = parts.tm_year + 1900;
  out.month = parts.tm_mon + 1;
  out.day = parts.tm_mday;
  out.hour = parts.tm_hour;
  out.minute = parts.tm_min;
  out.second = parts.tm_sec;
  // The leftover ticks of the second, at 10000 per millisecond: 2345678 ticks give 234 ms.
  out.millisecond = static_cast<int>(since_epoch % kFileTimeTicksPerSecond / 10000);
  return out;
}

}  // namespace vesk::platform
