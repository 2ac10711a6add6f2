#include "platform/wait.h"

#include <time.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/futex.h"

static_assert(vesk::platform::kFutexNoLimit == vesk::platform::kWaitInfinite);

namespace vesk::platform {

// The one door to Waitable's protected interface.
struct WaitForAnyAccess {
  static uint32_t BeginWait(Waitable* w) { return w->BeginWait(); }
  static WaitResult TryTake(Waitable* w, uint32_t begin) { return w->TryTake(begin); }
  static std::atomic<uint32_t>* WakeWord(Waitable* w) { return w->WakeWord(); }
  static void CountSleeper(Waitable* w, int delta) { w->CountSleeper(delta); }
};

namespace {

// How often a mutex in a WaitForAny list is tried again, at most.
constexpr uint32_t kPollMaxMs = 8;

// A pause between two looks at objects that cannot wake us. It stands for a
// kernel wait, not for program time, so it is real time.
void PauseRealMs(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  nanosleep(&ts, nullptr);
}

}  // namespace

WaitDeadline::WaitDeadline(uint32_t timeout_ms)
    : unlimited_(timeout_ms == kWaitInfinite),
      end_ms_(unlimited_ ? 0 : GetClock().TickCount64() + timeout_ms) {}

bool WaitDeadline::Expired() const { return !unlimited_ && GetClock().TickCount64() >= end_ms_; }

uint32_t WaitDeadline::NextSliceMs() const {
  if (unlimited_) return kWaitInfinite;
  uint64_t now = GetClock().TickCount64();
  if (now >= end_ms_) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(end_ms_ - now, kWaitSliceMs));
}

WaitAnyResult WaitForAny(std::span<Waitable* const> objects, uint32_t timeout_ms) {
  const size_t count = objects.size();
  if (count == 0 || count > kMaxWaitObjects) return {WaitResult::kFailed, count};
  for (Waitable* w : objects) {
    if (w == nullptr) return {WaitResult::kFailed, count};
  }
  WaitDeadline deadline(timeout_ms);
  uint32_t begin[kMaxWaitObjects];
  for (size_t i = 0; i < count; ++i) begin[i] = WaitForAnyAccess::BeginWait(objects[i]);

  uint32_t backoff_ms = 1;
  for (;;) {
    // Count ourselves as a sleeper before reading the words: a setter that
    // changes a word after our read then sees us and wakes us, and one that
    // changed it before is seen by the look below.
    FutexWaitItem items[kMaxWaitObjects];
    Waitable* counted[kMaxWaitObjects];
    size_t watched = 0;
    for (size_t i = 0; i < count; ++i) {
      std::atomic<uint32_t>* word = WaitForAnyAccess::WakeWord(objects[i]);
      if (word == nullptr) continue;
      WaitForAnyAccess::CountSleeper(objects[i], +1);
      counted[watched] = objects[i];
      items[watched++] = {word, word->load(std::memory_order_seq_cst)};
    }
    auto uncount = [&] {
      for (size_t k = 0; k < watched; ++k) WaitForAnyAccess::CountSleeper(counted[k], -1);
    };

    for (size_t i = 0; i < count; ++i) {
      WaitResult r = WaitForAnyAccess::TryTake(objects[i], begin[i]);
      if (r != WaitResult::kTimeout) {
        uncount();
        return {r, i};
      }
    }
    uint32_t ms = deadline.NextSliceMs();
    if (ms == 0) {
      uncount();
      return {WaitResult::kTimeout, count};
    }
    bool polling = watched < count;
    if (polling) {
      ms = std::min(ms, backoff_ms);
      backoff_ms = std::min(backoff_ms * 2, kPollMaxMs);
    }
    if (watched == 1) {
      FutexWait(items[0].word, items[0].expected, ms);
    } else if (watched > 1) {
      if (!FutexWaitAny({items, watched}, ms)) {
        // No vector wait in this kernel: watch the first word, poll the rest.
        ms = std::min(ms, backoff_ms);
        backoff_ms = std::min(backoff_ms * 2, kPollMaxMs);
        FutexWait(items[0].word, items[0].expected, ms);
      }
    } else {
      PauseRealMs(ms);
    }
    uncount();
  }
}

}  // namespace vesk::platform
