// A shell notifier for tests that records every notice and touch.
#ifndef VESK_PLATFORM_TESTING_SHELL_NOTIFY_RECORDER_H_
#define VESK_PLATFORM_TESTING_SHELL_NOTIFY_RECORDER_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell_notify.h"

namespace vesk::platform {

// Keeps every notice and touch, for tests. Thread-safe.
class ShellNotifyRecorder : public ShellNotifier {
 public:
  // One ChangeNotify call as it was received; the defaulted == lets a test compare a whole
  // expected vector against Notices() at once.
  struct Notice {
    uint32_t event;
    uint32_t flags;
    std::u16string path1;
    std::u16string path2;
    bool operator==(const Notice&) const = default;
  };
  void ChangeNotify(uint32_t event, uint32_t flags, std::u16string_view path1,
                    std::u16string_view path2) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The views are copied into owned strings because the caller's buffers need not outlive the
    // call; an empty path2 stays empty.
    notices_.push_back(Notice{event, flags, std::u16string(path1), std::u16string(path2)});
  }
  void TouchItem(std::u16string_view path) override {
    std::lock_guard<std::mutex> lock(mu_);
    touches_.emplace_back(path);
  }
  // Returns a copy taken under the lock, so a test can inspect it while other threads keep
  // recording.
  std::vector<Notice> Notices() const {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
  }
  std::vector<std::u16string> Touches() const {
    std::lock_guard<std::mutex> lock(mu_);
    return touches_;
  }

 private:
  // mutable so the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<Notice> notices_;
  std::vector<std::u16string> touches_;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_TESTING_SHELL_NOTIFY_RECORDER_H_
