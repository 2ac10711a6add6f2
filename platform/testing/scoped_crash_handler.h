// The process's crash handler, as the client installs it, for one test: its
// dumps go to a fresh folder, and the signal handlers that were there before
// it (a sanitizer's) come back when the object goes.
#ifndef VESK_PLATFORM_TESTING_SCOPED_CRASH_HANDLER_H_
#define VESK_PLATFORM_TESTING_SCOPED_CRASH_HANDLER_H_

#include <signal.h>

#include <cstddef>

#include "platform/crash_handler.h"
#include "platform/testing/temp_ipc_dir.h"

namespace vesk::platform::testing {

class ScopedCrashHandler {
 public:
  ScopedCrashHandler() : dump_dir_("VESK_DUMP_DIR", dumps_.path().c_str()) {
    for (size_t i = 0; i < kSignalCount; ++i) {
      saved_[i] = sigaction(kSignals[i], nullptr, &before_[i]) == 0;
    }
    installed_ = InstallCrashHandler();
  }
  ~ScopedCrashHandler() {
    for (size_t i = 0; i < kSignalCount; ++i) {
      if (saved_[i]) sigaction(kSignals[i], &before_[i], nullptr);
    }
  }
  ScopedCrashHandler(const ScopedCrashHandler&) = delete;
  ScopedCrashHandler& operator=(const ScopedCrashHandler&) = delete;

  // False when a handler could not be saved or the crash handler not set.
  bool installed() const {
    for (bool saved : saved_) {
      if (!saved) return false;
    }
    return installed_;
  }
  // The folder the dumps go to.
  const TempDir& dumps() const { return dumps_; }

 private:
  static constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
  static constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

  TempDir dumps_;
  ScopedEnv dump_dir_;
  struct sigaction before_[kSignalCount] = {};
  bool saved_[kSignalCount] = {};
  bool installed_ = false;
};

}  // namespace vesk::platform::testing

#endif  // VESK_PLATFORM_TESTING_SCOPED_CRASH_HANDLER_H_
