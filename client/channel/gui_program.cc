#include "client/channel/gui_program.h"

#include <vector>

#include "client/volume/volume_table.h"
#include "platform/debug_log.h"
#include "platform/gui_channel_names.h"
#include "platform/program_control.h"
#include "platform/readiness.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "GuiProgram";

// The access checks know the GUI program by the process id the client
// started, never by its name; they read it without taking mu_.
void PublishGuiProcessId(pid_t pid) {
  ClientState* state = GetClientState();
  if (state != nullptr) state->gui_process_id.store(pid > 0 ? static_cast<uint32_t>(pid) : 0);
}

}  // namespace

GuiProgram::GuiProgram(const GuiChannelTimeouts& timeouts) : timeouts_(timeouts) {}

GuiProgram::~GuiProgram() = default;

bool GuiProgram::IsReady() { return platform::ReadinessObjectExists(platform::kGuiReadyMutexName); }

bool GuiProgram::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (IsReady()) {
    if (process_.is_open() && process_.IsAlive()) return true;  // ours, started meanwhile
    // A GUI program this client did not start: one left by a client that
    // was killed, on its way out. Adopting it would leave the client talking
    // to a program about to end: ask it to end, wait for it, start our own.
    platform::DebugOutput(kTag, "a %s left by an earlier run is ended first",
                          platform::kGuiProgramName);
    platform::Process none;
    platform::StopProgram(&none, platform::kGuiExitEventName, platform::kGuiReadyMutexName,
                          timeouts_.stop_poll_ms, timeouts_.stop_polls, platform::kGuiProgramName);
    if (IsReady()) {
      platform::DebugOutput(kTag, "the earlier %s did not end", platform::kGuiProgramName);
      return false;
    }
  }
  process_.Close();
  platform::Process started;
  if (platform::Process::Start(platform::kGuiProgramName, {platform::kGuiProgramArgument},
                               /*shown=*/true, &started) != kVeskOk) {
    platform::DebugOutput(kTag, "cannot start %s", platform::kGuiProgramName);
    return false;
  }
  process_ = std::move(started);
  PublishGuiProcessId(process_.pid());
  const bool ready =
      platform::AwaitReadiness(&process_, platform::kGuiReadyMutexName, timeouts_.ready_poll_ms,
                               timeouts_.ready_limit_ms, platform::kGuiProgramName);
  if (!ready) PublishGuiProcessId(0);  // ended or terminated
  return ready;
}

void GuiProgram::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  platform::StopProgram(&process_, platform::kGuiExitEventName, platform::kGuiReadyMutexName,
                        timeouts_.stop_poll_ms, timeouts_.stop_polls, platform::kGuiProgramName);
  PublishGuiProcessId(0);
}

}  // namespace vesk::client
