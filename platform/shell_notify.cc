#include "platform/shell_notify.h"

#include <atomic>

namespace vesk::platform {
namespace {

class NullShellNotifier : public ShellNotifier {
 public:
  void ChangeNotify(uint32_t, uint32_t, std::u16string_view, std::u16string_view) override {}
  void TouchItem(std::u16string_view) override {}
};

NullShellNotifier g_null_notifier;
std::atomic<ShellNotifier*> g_notifier{nullptr};

}  // namespace

ShellNotifier& GetShellNotifier() {
  ShellNotifier* notifier = g_notifier.load(std::memory_order_acquire);
  return notifier != nullptr ? *notifier : g_null_notifier;
}

void SetShellNotifier(ShellNotifier* notifier) {
  g_notifier.store(notifier, std::memory_order_release);
}

void ShellNotifyRecorder::ChangeNotify(uint32_t event, uint32_t flags, std::u16string_view path1,
                                       std::u16string_view path2) {
  std::lock_guard<std::mutex> lock(mu_);
  notices_.push_back(Notice{event, flags, std::u16string(path1), std::u16string(path2)});
}

void ShellNotifyRecorder::TouchItem(std::u16string_view path) {
  std::lock_guard<std::mutex> lock(mu_);
  touches_.emplace_back(path);
}

std::vector<ShellNotifyRecorder::Notice> ShellNotifyRecorder::Notices() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notices_;
}

std::vector<std::u16string> ShellNotifyRecorder::Touches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return touches_;
}

}  // namespace vesk::platform
