/*
 * Holds the process-wide shell notifier behind an atomic pointer: GetShellNotifier returns the
 * installed one, or a built-in notifier whose two calls do nothing when none is set.
 */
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

}  // namespace vesk::platform
