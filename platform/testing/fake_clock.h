// A clock for tests: install it with SetClock and time moves only when the
// test says so.
#ifndef VESK_PLATFORM_TESTING_FAKE_CLOCK_H_
#define VESK_PLATFORM_TESTING_FAKE_CLOCK_H_

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace vesk::platform {

// A clock that moves only when told: SleepMs advances it instead of waiting.
class FakeClock : public Clock {
 public:
  explicit FakeClock(uint64_t start_ms = 1000, uint64_t file_time = kFileTimeUnixEpoch)
      : ms_(start_ms), file_time_(file_time) {}
  uint64_t TickCount64() override {
    reads_.fetch_add(1);
    return ms_.load();
  }
  void SleepMs(uint32_t ms) override { Advance(ms); }
  uint64_t FileTimeNow() override { return file_time_.load(); }
  // How many times the tick count was read: a test waits for a waiter's
  // first read (its deadline) before it moves the clock on.
  uint64_t reads() const { return reads_.load(); }
  void Advance(uint64_t ms) {
    ms_ += ms;
    file_time_ += ms * 10000;
  }

 private:
  std::atomic<uint64_t> ms_;
  std::atomic<uint64_t> file_time_;
  std::atomic<uint64_t> reads_{0};
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_TESTING_FAKE_CLOCK_H_
