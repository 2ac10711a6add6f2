// Start, supervision and stop of the GUI program, which the client starts
// from its own folder and which reports that it runs by holding its
// readiness mutex.
#ifndef VESK_CLIENT_CHANNEL_GUI_PROGRAM_H_
#define VESK_CLIENT_CHANNEL_GUI_PROGRAM_H_

#include <mutex>
#include <string>

#include "client/channel/gui_timeouts.h"
#include "platform/process.h"

namespace vesk::client {

class GuiProgramControl {
 public:
  virtual ~GuiProgramControl() = default;
  // True while the GUI program holds its readiness mutex.
  virtual bool IsReady() = 0;
  // Starts the program unless it is ready, and waits until it is. One start
  // runs at a time: a caller that comes while another start runs waits for
  // that one instead of starting a second program. True when it is ready.
  virtual bool Start() = 0;
  // Asks the program to end, waits a bounded time, then terminates it.
  virtual void Stop() = 0;
};

class GuiProgram : public GuiProgramControl {
 public:
  explicit GuiProgram(const GuiChannelTimeouts& timeouts);
  ~GuiProgram() override;

  bool IsReady() override;
  // The wait for readiness ends early when the program has exited, and gives
  // up after timeouts.ready_limit_ms; a program that is still not ready
  // then is terminated, so that no straggler is left running.
  bool Start() override;
  void Stop() override;

 private:
  const GuiChannelTimeouts timeouts_;
  std::mutex mu_;              // one start or stop at a time
  platform::Process process_;  // guarded by mu_; the program of the last start
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_CHANNEL_GUI_PROGRAM_H_
