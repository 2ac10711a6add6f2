// The process-wide random source: one seeded generator of 15-bit draws
// behind a lock, so that the draws of one value are consecutive.

#include <mutex>

#include "platform/clock.h"
#include "util/rand15.h"
#include "util/vesk_util.h"

namespace {

struct SharedRandom {
  std::mutex mutex;
  vesk::util::Rand15 generator;  // seed 1 until VeskInitRand
};

SharedRandom& Shared() {
  static SharedRandom shared;
  return shared;
}

}  // namespace

extern "C" {

VESK_UTIL_API void VeskInitRand(void) {
  namespace platform = vesk::platform;
  int64_t seconds = platform::FileTimeToUnixSeconds(platform::GetClock().FileTimeNow());
  SharedRandom& shared = Shared();
  std::lock_guard<std::mutex> guard(shared.mutex);
  shared.generator.Seed(static_cast<uint32_t>(seconds));
}

VESK_UTIL_API uint32_t VeskRand32(void) {
  SharedRandom& shared = Shared();
  std::lock_guard<std::mutex> guard(shared.mutex);
  return vesk::util::ComposeRand32([&shared] { return shared.generator.Next(); });
}

VESK_UTIL_API uint64_t VeskRand64(void) {
  SharedRandom& shared = Shared();
  std::lock_guard<std::mutex> guard(shared.mutex);
  return vesk::util::ComposeRand64([&shared] { return shared.generator.Next(); });
}

}  // extern "C"
