/*
 * Holds one process-wide KeepAwake that only logs state changes; an object installed through the
 * atomic pointer replaces it until nullptr is stored again.
 */
#include "platform/keep_awake.h"

#include <atomic>

#include "platform/debug_log.h"

namespace vesk::platform {
namespace {

class LoggingKeepAwake : public KeepAwake {
 public:
  // Only the system-required bit counts, and exchange returns the earlier state, so repeated calls
  // with the same state log nothing.
  void SetExecutionState(uint32_t flags) override {
    bool awake = (flags & kExecutionSystemRequired) != 0;
    if (awake != awake_.exchange(awake)) {
      DebugOutput("keepawake", "%s", awake ? "the machine is kept awake" : "the machine may sleep");
    }
  }

 private:
  std::atomic<bool> awake_{false};
};

LoggingKeepAwake g_platform_keep_awake;
std::atomic<KeepAwake*> g_keep_awake{nullptr};

}  // namespace

// The acquire load pairs with the release store in SetKeepAwake, so the object is seen fully
// built.
KeepAwake& GetKeepAwake() {
  KeepAwake* k = g_keep_awake.load(std::memory_order_acquire);
  return k != nullptr ? *k : g_platform_keep_awake;
}

void SetKeepAwake(KeepAwake* keep_awake) {
  g_keep_awake.store(keep_awake, std::memory_order_release);
}

}  // namespace vesk::platform
