// Waiting on the objects shared between processes: the common result type,
// time-outs measured on the injectable clock, and waiting for any of several
// objects.
#ifndef VESK_PLATFORM_WAIT_H_
#define VESK_PLATFORM_WAIT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::platform {

// A time-out of this many milliseconds never ends.
inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFF;

enum class WaitResult {
  kSignaled,   // the object was signalled (a mutex: now owned by the caller)
  kAbandoned,  // a mutex whose owner died while holding it; the caller owns it now
  kTimeout,    // the time-out passed first
  kFailed,     // the object is unusable (closed, damaged)
};

// A time-out read on the injectable clock (platform/clock.h). Kernel waits are
// cut into slices of at most kWaitSliceMs of real time, so that a test clock
// that is moved on ends a wait in time.
class WaitDeadline {
 public:
  static constexpr uint32_t kWaitSliceMs = 50;

  explicit WaitDeadline(uint32_t timeout_ms);

  bool Expired() const;
  // Real milliseconds to wait before looking again: the time left, at most
  // kWaitSliceMs; 0 once expired; kWaitInfinite without a limit.
  uint32_t NextSliceMs() const;
  bool unlimited() const { return unlimited_; }

 private:
  bool unlimited_;
  uint64_t end_ms_;
};

// An object that a thread can wait for: a named event or a named mutex.
class Waitable {
 public:
  virtual ~Waitable() = default;

  // Waits until the object is signalled, at most `timeout_ms`.
  virtual WaitResult Wait(uint32_t timeout_ms) = 0;

 protected:
  friend struct WaitForAnyAccess;

  // Taken once when a wait begins and handed back to TryTake: a manual-reset
  // event releases a waiter that a Set passed by, even if it was reset since.
  virtual uint32_t BeginWait() = 0;
  // Takes the object if it is signalled now: kSignaled or kAbandoned;
  // kTimeout when it is not; kFailed when it cannot be used.
  virtual WaitResult TryTake(uint32_t begin) = 0;
  // The futex word that changes whenever the object may have become
  // signalled, or nullptr when the object has none (a mutex): WaitForAny then
  // looks at it again every few milliseconds.
  virtual std::atomic<uint32_t>* WakeWord() = 0;
  // Counts a thread that is about to sleep on the wake word (+1) and one that
  // is back (-1), so that a setter knows whether anybody needs waking.
  virtual void CountSleeper(int delta) = 0;
};

struct WaitAnyResult {
  WaitResult result;
  size_t index;  // the object that ended the wait; objects.size() on a time-out
};

// Waits until one of `objects` is signalled and takes it (an auto-reset event
// is reset, a mutex is owned). When several are signalled, the lowest index
// wins. Events wake the waiter at once; a mutex in the list is tried again
// every few milliseconds. An empty list, or more than kMaxWaitObjects, fails.
inline constexpr size_t kMaxWaitObjects = 64;
WaitAnyResult WaitForAny(std::span<Waitable* const> objects, uint32_t timeout_ms);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_WAIT_H_
