/*
 * The platform's Power: SystemPower tries logind when started and otherwise falls back to a
 * SuspendWatch on the clocks, which Beat checks. One mutex guards the started flag, the logind
 * source, the watch and the resume handler. The transfers flag and the log-once flag are atomics,
 * so SetTransfersRunning can record its state before Start and between Stops. GetPower returns an
 * object installed by SetPower, or else the one static SystemPower.
 */
#include "platform/power.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/debug_log.h"
#include "platform/logind_power.h"
#include "platform/suspend_watch.h"

namespace vesk::platform {
namespace {

constexpr char kTag[] = "power";

// logind where it runs, else the clocks (see power.h).
class SystemPower : public Power {
 public:
  SystemPower() = default;
  // Only the clocks given, no bus.
  SystemPower(SuspendWatch::Reader boottime_ms, SuspendWatch::Reader monotonic_ms)
      : try_logind_(false),
        boottime_ms_(std::move(boottime_ms)),
        monotonic_ms_(std::move(monotonic_ms)) {}

  // A second Start is a no-op. Both paths return true. The logind source gets the transfers state
  // current at connect time, and only the clock path keeps `on_resume` here.
  bool Start(ResumeHandler on_resume) override {
    std::lock_guard<std::mutex> guard(mu_);
    if (started_) return true;
    if (try_logind_) logind_ = LogindPower::Connect(on_resume, transfers_running_.load());
    if (logind_ == nullptr) {
      DebugOutput(kTag, "no logind on a system bus: a resume is told by the clocks");
      // An empty Reader means the default constructor's SuspendWatch, on the system's clocks.
      if (boottime_ms_) {
        watch_.emplace(boottime_ms_, monotonic_ms_);
      } else {
        watch_.emplace();
      }
      on_resume_ = std::move(on_resume);
      if (transfers_running_.load()) SayCannotHoldOnce();
    }
    started_ = true;
    return true;
  }

  void Stop() override {
    std::unique_ptr<LogindPower> logind;
    {
      std::lock_guard<std::mutex> guard(mu_);
      // The logind source is moved out under the lock, so its destruction below runs with mu_
      // free.
      logind = std::move(logind_);
      watch_.reset();
      on_resume_ = nullptr;
      started_ = false;
    }
    logind.reset();  // joins its thread, outside the lock its handler may want
  }

  void Beat() override {
    ResumeHandler handler;
    {
      std::lock_guard<std::mutex> guard(mu_);
      // The handler is copied under the lock and called outside it, so a handler that calls back
      // into this object does not deadlock on mu_.
      if (!watch_ || !watch_->SleptSinceLastLook()) return;
      handler = on_resume_;
    }
    DebugOutput(kTag, "the machine has resumed (the boot clock jumped)");
    if (handler) handler();
  }

  void SetTransfersRunning(bool running) override {
    // Stored before taking the lock, so a Start that holds mu_ right now still reads the new
    // value.
    transfers_running_.store(running);
    std::lock_guard<std::mutex> guard(mu_);
    // The latest state, not `running`: two callers may get here in either
    // order.
    const bool latest = transfers_running_.load();
    if (logind_ != nullptr) {
      logind_->SetTransfersRunning(latest);
    } else if (started_ && latest) {
      SayCannotHoldOnce();
    }
  }

 private:
  void SayCannotHoldOnce() {
    // exchange lets only the first caller print, once for this object's lifetime, across Stops and
    // Starts.
    if (said_cannot_hold_.exchange(true)) return;
    DebugOutput(kTag, "transfers run, but without logind the machine may sleep meanwhile");
  }

  const bool try_logind_ = true;
  const SuspendWatch::Reader boottime_ms_;
  const SuspendWatch::Reader monotonic_ms_;
  std::mutex mu_;  // guards all but the two atomics
  bool started_ = false;
  std::unique_ptr<LogindPower> logind_;
  std::optional<SuspendWatch> watch_;
  ResumeHandler on_resume_;
  std::atomic<bool> transfers_running_{false};
  std::atomic<bool> said_cannot_hold_{false};
};

SystemPower g_system_power;
std::atomic<Power*> g_power{nullptr};

}  // namespace

// The acquire pairs with SetPower's release store, so a Power installed by another thread is seen
// fully built.
Power& GetPower() {
  Power* p = g_power.load(std::memory_order_acquire);
  return p != nullptr ? *p : g_system_power;
}

void SetPower(Power* power) { g_power.store(power, std::memory_order_release); }

std::unique_ptr<Power> MakeClockOnlyPower(std::function<int64_t()> boottime_ms,
                                          std::function<int64_t()> monotonic_ms) {
  return std::make_unique<SystemPower>(std::move(boottime_ms), std::move(monotonic_ms));
}

}  // namespace vesk::platform
