// SuspendWatch: tells a resume from sleep by the clocks alone. CLOCK_BOOTTIME
// counts the time the machine slept, CLOCK_MONOTONIC does not: the gap
// between them grows only while the machine sleeps, whatever the wall clock
// or the load does.
#ifndef VESK_PLATFORM_SUSPEND_WATCH_H_
#define VESK_PLATFORM_SUSPEND_WATCH_H_

#include <cstdint>
#include <functional>

namespace vesk::platform {

// A growth of the gap below this is not taken for a sleep: the two clocks
// are read one after the other, and a resume shorter than this misses
// nothing the next notice would not bring.
inline constexpr int64_t kMinSleepMs = 1000;

class SuspendWatch {
 public:
  using Reader = std::function<int64_t()>;  // milliseconds
  // The system's CLOCK_BOOTTIME and CLOCK_MONOTONIC.
  SuspendWatch();
  // Tests inject the two clocks.
  SuspendWatch(Reader boottime_ms, Reader monotonic_ms);

  // True when the machine slept since the last call (or since construction);
  // one sleep answers true once.
  bool SleptSinceLastLook();

 private:
  int64_t Gap();

  Reader boottime_ms_;
  Reader monotonic_ms_;
  int64_t last_gap_ = 0;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_SUSPEND_WATCH_H_
