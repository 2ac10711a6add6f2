// Power: the client hears when the machine wakes from sleep (the server's
// changes made meanwhile may have been missed), and keeps the machine from
// sleeping in the middle of a transfer.
//
// The platform's own Power has two sources behind this one interface:
// - logind on the system bus: its PrepareForSleep signal tells of a resume,
//   and a "sleep" inhibitor lock in delay mode is held while transfers run
//   (released as the machine goes to sleep, taken again on resume, as logind
//   asks of delay locks);
// - where no system bus or no logind runs (containers, CI): a resume shows
//   as a jump between CLOCK_BOOTTIME and CLOCK_MONOTONIC (only the first
//   counts the time asleep), looked at on each Beat; the machine cannot be
//   kept awake, which one log line says once.
// Tests install their own Power (SetPower), as with the clock.
#ifndef VESK_PLATFORM_POWER_H_
#define VESK_PLATFORM_POWER_H_

#include <cstdint>
#include <functional>
#include <memory>

namespace vesk::platform {

class Power {
 public:
  using ResumeHandler = std::function<void()>;
  virtual ~Power() = default;

  // Starts watching: `on_resume` runs once for each resume from sleep, on
  // the logind thread or on the thread that calls Beat. Returns false when
  // no source could start (no resume is heard of then).
  virtual bool Start(ResumeHandler on_resume) = 0;
  // Stops watching (joins the logind thread) and lets the machine sleep.
  // No `on_resume` call runs after it returns.
  virtual void Stop() = 0;
  // The periodic timer's beat (every few seconds): the fallback source
  // looks at the clocks here.
  virtual void Beat() = 0;
  // Whether transfers run; any thread, never blocks on the bus. May come
  // before Start: the state is kept and applied once started.
  virtual void SetTransfersRunning(bool running) = 0;
};

// The Power in force: the platform's own unless a test installed another.
// SetPower(nullptr) restores it; the caller keeps ownership and restores
// before destroying its object.
Power& GetPower();
void SetPower(Power* power);

// The platform's Power as it is where no logind runs, reading the two clocks
// given (milliseconds) instead of the system's: for tests of that source.
std::unique_ptr<Power> MakeClockOnlyPower(std::function<int64_t()> boottime_ms,
                                          std::function<int64_t()> monotonic_ms);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_POWER_H_
