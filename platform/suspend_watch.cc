#include "platform/suspend_watch.h"

#include <time.h>

#include <utility>

namespace vesk::platform {
namespace {

int64_t ReadMs(clockid_t id) {
  struct timespec ts;
  if (clock_gettime(id, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

SuspendWatch::SuspendWatch()
    : SuspendWatch([] { return ReadMs(CLOCK_BOOTTIME); }, [] { return ReadMs(CLOCK_MONOTONIC); }) {}

SuspendWatch::SuspendWatch(Reader boottime_ms, Reader monotonic_ms)
    : boottime_ms_(std::move(boottime_ms)), monotonic_ms_(std::move(monotonic_ms)) {
  last_gap_ = Gap();
}

int64_t SuspendWatch::Gap() {
  // Monotonic first: a sleep between the two reads then widens the gap
  // rather than hiding in it.
  const int64_t monotonic = monotonic_ms_();
  return boottime_ms_() - monotonic;
}

bool SuspendWatch::SleptSinceLastLook() {
  const int64_t gap = Gap();
  // The gap never shrinks; a smaller one (a bad read) only moves the mark.
  const bool slept = gap - last_gap_ >= kMinSleepMs;
  if (slept || gap < last_gap_) last_gap_ = gap;
  return slept;
}

}  // namespace vesk::platform
