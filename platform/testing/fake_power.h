// A Power for tests: a resume happens when the test says so, and every
// transfers-running state is recorded.
#ifndef VESK_PLATFORM_TESTING_FAKE_POWER_H_
#define VESK_PLATFORM_TESTING_FAKE_POWER_H_

#include <mutex>
#include <utility>
#include <vector>

#include "platform/power.h"

namespace vesk::platform {

// Thread-safe.
class FakePower : public Power {
 public:
  bool Start(ResumeHandler on_resume) override {
    std::lock_guard<std::mutex> guard(mu_);
    on_resume_ = std::move(on_resume);
    return true;
  }
  void Stop() override {
    std::lock_guard<std::mutex> guard(mu_);
    on_resume_ = nullptr;
  }
  void Beat() override {
    std::lock_guard<std::mutex> guard(mu_);
    ++beats_;
  }
  void SetTransfersRunning(bool running) override {
    std::lock_guard<std::mutex> guard(mu_);
    if (states_.empty() || states_.back() != running) states_.push_back(running);
  }

  // Plays a resume: false when nothing is started to hear it.
  bool Resume() {
    ResumeHandler handler;
    {
      std::lock_guard<std::mutex> guard(mu_);
      handler = on_resume_;
    }
    if (!handler) return false;
    handler();
    return true;
  }
  // Each change of the transfers-running state, in order.
  std::vector<bool> States() const {
    std::lock_guard<std::mutex> guard(mu_);
    return states_;
  }
  bool Running() const {
    std::lock_guard<std::mutex> guard(mu_);
    return !states_.empty() && states_.back();
  }
  int beats() const {
    std::lock_guard<std::mutex> guard(mu_);
    return beats_;
  }

 private:
  mutable std::mutex mu_;
  ResumeHandler on_resume_;
  std::vector<bool> states_;
  int beats_ = 0;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_TESTING_FAKE_POWER_H_
