// Restarting the system after an update that needs it, and the message that
// tells the user so. A restart is only ever asked for, never forced: the
// system (or the user) may refuse it.
//
// The POSIX stand-in has no user session to restart: it logs the message and
// refuses every restart. Tests install a SystemRestartRecorder.
#ifndef VESK_PLATFORM_SYSTEM_RESTART_H_
#define VESK_PLATFORM_SYSTEM_RESTART_H_

#include <mutex>
#include <string>
#include <vector>

namespace vesk::platform {

class SystemRestart {
 public:
  virtual ~SystemRestart() = default;
  // Shows `text` under `caption` (UTF-8) and returns once the user has seen it.
  virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
  // Asks for a restart; true when it was accepted and is under way.
  virtual bool RequestRestart() = 0;
};

// The one in force: the platform's own unless another was installed.
// SetSystemRestart(nullptr) restores it; the caller keeps ownership.
SystemRestart& GetSystemRestart();
void SetSystemRestart(SystemRestart* restart);

// Keeps every message and answers restart requests as told. Thread-safe.
class SystemRestartRecorder : public SystemRestart {
 public:
  explicit SystemRestartRecorder(bool accept) : accept_(accept) {}
  void ShowMessage(const std::string& text, const std::string& caption) override;
  bool RequestRestart() override;
  std::vector<std::string> Messages() const;  // "caption: text"
  int restart_requests() const;

 private:
  const bool accept_;
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  int restart_requests_ = 0;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_SYSTEM_RESTART_H_
