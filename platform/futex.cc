/*
 * Issues the raw futex system calls on 32-bit words without the private flag, so that sleepers in
 * different processes that map the same memory meet on the same word. FutexWait and FutexWake pass
 * a relative timeout and a wake count straight through. FutexWaitAny packs up to kFutexMaxItems
 * words into a futex_waitv array and turns the relative timeout into a monotonic deadline. The
 * first ENOSYS sets a process-wide flag, so every later call returns false at once and the caller
 * waits on one word at a time.
 */
#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::platform {
namespace {

// Splits milliseconds into whole seconds and nanoseconds: 2500 ms gives 2 s and 500000000 ns.
struct timespec RelativeTimespec(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  return ts;
}

// Set once the kernel reports no vector wait and never cleared, so the missing call is found at
// most once per process.
std::atomic<bool> g_no_vector_wait{false};

}  // namespace

void FutexWait(const std::atomic<uint32_t>* word, uint32_t expected, uint32_t timeout_ms) {
  struct timespec ts = RelativeTimespec(timeout_ms);
  // Not FUTEX_PRIVATE_FLAG: the word may be mapped by other processes.
  ::syscall(SYS_futex, word, FUTEX_WAIT, expected, timeout_ms == kFutexNoLimit ? nullptr : &ts,
            nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word, int count) {
  ::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

bool FutexWaitAny(std::span<const FutexWaitItem> items, uint32_t timeout_ms) {
#ifdef SYS_futex_waitv
  // An empty or oversized set returns false without a system call, the same answer as a kernel
  // without the call.
  if (items.empty() || items.size() > kFutexMaxItems) return false;
  if (g_no_vector_wait.load(std::memory_order_relaxed)) return false;
  struct futex_waitv waiters[kFutexMaxItems] = {};
  for (size_t i = 0; i < items.size(); ++i) {
    waiters[i].val = items[i].expected;
    waiters[i].uaddr = reinterpret_cast<uintptr_t>(items[i].word);
    waiters[i].flags = FUTEX_32;  // shared between processes: no private flag
  }
  // The vector wait takes an absolute time on the monotonic clock.
  struct timespec deadline;
  // Carry example: now 10 s and 900000000 ns plus 250 ms gives 1150000000 ns, which becomes 11 s
  // and 150000000 ns.
  if (timeout_ms != kFutexNoLimit) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    struct timespec rel = RelativeTimespec(timeout_ms);
    deadline.tv_sec += rel.tv_sec;
    deadline.tv_nsec += rel.tv_nsec;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
  }
  long rc = ::syscall(SYS_futex_waitv, waiters, static_cast<unsigned>(items.size()), 0,
                      timeout_ms == kFutexNoLimit ? nullptr : &deadline, CLOCK_MONOTONIC);
  // Only ENOSYS means the call is missing; a timeout, a word that had already changed or a signal
  // still returns true, because the caller rereads the words in every case.
  if (rc < 0 && errno == ENOSYS) {
    g_no_vector_wait.store(true, std::memory_order_relaxed);
    return false;
  }
  return true;
#else
  (void)items;
  (void)timeout_ms;
  return false;
#endif
}

}  // namespace vesk::platform
