// Fault containment for the client's guarded functions. A guarded function
// runs its body through GuardedCall: a C++ exception that leaves the body
// writes "VeskClient_2.dmp" (platform/crash_dump.h) and becomes the
// function's failure value. A hardware fault cannot be survived here; it
// reaches the fatal-signal handler (platform/crash_handler.h), which writes
// both dumps and ends the process.
#ifndef VESK_PLATFORM_CRASH_GUARD_H_
#define VESK_PLATFORM_CRASH_GUARD_H_

#include <utility>

namespace vesk::platform {

// Thrown by value to leave a loop iteration or a failed step at once. It
// never crosses a function boundary: the function that throws it catches it
// and turns it into its own failure result.
struct VeskLeave {};

// Writes "VeskClient_2.dmp" for the exception being handled. Call it only
// inside a catch block.
void CreateCrashDumpForCurrentException() noexcept;

// Runs `body` and returns its result, or `failure` after writing the dump
// when an exception leaves it.
template <typename R, typename Body>
R GuardedCall(R failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    CreateCrashDumpForCurrentException();
    return failure;
  }
}

// The same for a body without a result.
template <typename Body>
void GuardedCall(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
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
