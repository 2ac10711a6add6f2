/*
 * Keeps the process-wide SystemRestart behind an atomic pointer and falls back to a built-in one
 * that only writes to the debug log. Also implements the recorder, whose methods each take its
 * mutex, so a test can read messages and counts while other threads call it.
 */
#include "platform/system_restart.h"

#include <atomic>

#include "platform/debug_log.h"

namespace vesk::platform {
namespace {

class LoggingSystemRestart : public SystemRestart {
 public:
  void ShowMessage(const std::string& text, const std::string& caption) override {
    DebugOutput("restart", "%s: %s", caption.c_str(), text.c_str());
  }
  bool RequestRestart() override {
    DebugOutput("restart", "a system restart is needed; not done here");
    // Returning false tells the caller the restart was not accepted.
    return false;
  }
};

LoggingSystemRestart g_platform_restart;
std::atomic<SystemRestart*> g_restart{nullptr};

}  // namespace

SystemRestart& GetSystemRestart() {
  SystemRestart* r = g_restart.load(std::memory_order_acquire);
  return r != nullptr ? *r : g_platform_restart;
}

void SetSystemRestart(SystemRestart* restart) {
  g_restart.store(restart, std::memory_order_release);
}

void SystemRestartRecorder::ShowMessage(const std::string& text, const std::string& caption) {
  std::lock_guard<std::mutex> guard(mu_);
  messages_.push_back(caption + ": " + text);
}

bool SystemRestartRecorder::RequestRestart() {
  std::lock_guard<std::mutex> guard(mu_);
  // Counted even when accept_ is false, so a test can tell a refused request from no request at
  // all.
  ++restart_requests_;
  return accept_;
}

std::vector<std::string> SystemRestartRecorder::Messages() const {
  std::lock_guard<std::mutex> guard(mu_);
  return messages_;
}

int SystemRestartRecorder::restart_requests() const {
  std::lock_guard<std::mutex> guard(mu_);
  return restart_requests_;
}

}  // namespace vesk::platform
