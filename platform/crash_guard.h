// Fault containment for the client's guarded functions. A guarded function
// runs its body through GuardedCall, which makes the body a guarded region:
// - a C++ exception that leaves the body writes "VeskClient_2.dmp"
//   (platform/crash_dump.h) and becomes the function's failure value;
// - a SIGSEGV or SIGBUS raised on the same thread inside the region (an
//   invalid access, a container file cut short under its mapping) is caught
//   by the fatal-signal handler (platform/crash_handler.h), which writes the
//   same dump and jumps back to the region's start: the function returns
//   its failure value and the thread goes on.
// Outside every region such a signal ends the process with both dumps.
//
// The jump leaves the body's frames without running their destructors: a
// lock the body held stays held. A caller that can tell what the faulted
// body worked on (a drive) marks it, so that it is checked before it is
// trusted again.
#ifndef VESK_PLATFORM_CRASH_GUARD_H_
#define VESK_PLATFORM_CRASH_GUARD_H_

#include <setjmp.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/fault_region.h"

namespace vesk::platform {

// Thrown by value to leave a loop iteration or a failed step at once. It
// never crosses a function boundary: the function that throws it catches it
// and turns it into its own failure result.
struct VeskLeave {};

// Writes "VeskClient_2.dmp" for the exception being handled. Call it only
// inside a catch block.
void CreateCrashDumpForCurrentException() noexcept;

// How many faults the regions of this thread caught.
inline uint64_t ContainedFaults() { return ThreadContainedFaults(); }

namespace internal {
// After the jump back: the region is left, and (under ASan) the stack the
// jump abandoned is marked usable again.
void LeaveFaultedRegion(FaultRegion* region) noexcept;
}  // namespace internal

// Runs `body` as a guarded region against SIGSEGV and SIGBUS: true when it
// ran to its end, false when a fault ended it (the dump is written then).
// An exception passes through. Only with the crash handler installed.
template <typename Body>
bool ContainFaults(Body&& body) {
  FaultRegion*& current = ThreadFaultRegion();
  FaultRegion region;
  region.outer = current;
  // The mask is not saved: the handler unblocks its signal before the jump.
  if (sigsetjmp(region.jump, 0) != 0) {
    internal::LeaveFaultedRegion(&region);
    return false;
  }
  struct Leave {
    FaultRegion*& current;
    FaultRegion* outer;
    ~Leave() { current = outer; }
  } leave{current, region.outer};
  current = &region;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::forward<Body>(body)();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return true;
}

// Runs `body` and returns its result, or `failure` after writing the dump
// when an exception or a fault ends it.
template <typename R, typename Body>
R GuardedCall(R failure, Body&& body) noexcept {
  try {
    R result = failure;
    if (!ContainFaults([&] { result = std::forward<Body>(body)(); })) return failure;
    return result;
  } catch (...) {
    CreateCrashDumpForCurrentException();
    return failure;
  }
}

// The same for a body without a result.
template <typename Body>
void GuardedCall(Body&& body) noexcept {
  try {
    ContainFaults([&] { std::forward<Body>(body)(); });
  } catch (...) {
    CreateCrashDumpForCurrentException();
  }
}

// The few guards that swallow an exception without a dump.
template <typename R, typename Body>
R GuardedCallWithoutDump(R failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_CRASH_GUARD_H_
