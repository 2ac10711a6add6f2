// A keep-awake for tests that records every state asked for.
#ifndef VESK_PLATFORM_TESTING_KEEP_AWAKE_RECORDER_H_
#define VESK_PLATFORM_TESTING_KEEP_AWAKE_RECORDER_H_

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/keep_awake.h"

namespace vesk::platform {

// Keeps every state asked for, for tests. Thread-safe.
class KeepAwakeRecorder : public KeepAwake {
 public:
  void SetExecutionState(uint32_t flags) override {
    std::lock_guard<std::mutex> guard(mu_);
    states_.push_back(flags);
  }
  std::vector<uint32_t> States() const {
    std::lock_guard<std::mutex> guard(mu_);
    return states_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint32_t> states_;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_TESTING_KEEP_AWAKE_RECORDER_H_
