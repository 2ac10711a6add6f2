// Thin wrappers over the Linux futex calls on words that may live in memory
// shared between processes. A sleeper that dies leaves nothing behind in the
// kernel, which is why the cross-process events are built on futexes rather
// than on process-shared condition variables (a waiter killed inside one can
// block every later signaller).
#ifndef VESK_PLATFORM_FUTEX_H_
#define VESK_PLATFORM_FUTEX_H_

#include <atomic>
#include <cstdint>
#include <span>

namespace vesk::platform {

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4);

inline constexpr uint32_t kFutexNoLimit = 0xFFFFFFFF;  // the same value as kWaitInfinite

// Sleeps while *word still holds `expected`, for at most `timeout_ms` of real
// time (kFutexNoLimit: no limit). Returns early on a wake-up, a signal or a
// changed word; the caller looks at the word again in every case.
void FutexWait(const std::atomic<uint32_t>* word, uint32_t expected, uint32_t timeout_ms);

// Wakes up to `count` sleepers on `word`.
void FutexWake(std::atomic<uint32_t>* word, int count);

struct FutexWaitItem {
  const std::atomic<uint32_t>* word;
  uint32_t expected;
};

// Sleeps while every word still holds its expected value, at most
// `timeout_ms`. At most kFutexMaxItems items. Returns false, without sleeping,
// when the kernel has no vector wait (older than 5.16); the caller then waits
// on one word at a time.
inline constexpr size_t kFutexMaxItems = 128;
bool FutexWaitAny(std::span<const FutexWaitItem> items, uint32_t timeout_ms);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_FUTEX_H_
