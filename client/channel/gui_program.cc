#include "client/channel/gui_program.h"

#include <vector>

#include "platform/debug_log.h"
#include "platform/gui_channel_names.h"
#include "platform/program_control.h"
#include "platform/readiness.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "GuiProgram";

}  // namespace

GuiProgram::GuiProgram(const GuiChannelTimeouts& timeouts) : timeouts_(timeouts) {}

GuiProgram::~GuiProgram() = default;

bool GuiProgram::IsReady() { return platform::ReadinessObjectExists(platform::kGuiReadyMutexName); }

bool GuiProgram::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (IsReady()) return true;  // started meanwhile by another caller, or never gone
  process_.Close();
  platform::Process started;
  if (platform::Process::Start(platform::kGuiProgramName, {platform::kGuiProgramArgument},
                               /*shown=*/true, &started) != kVeskOk) {
    platform::DebugOutput(kTag, "cannot start %s", platform::kGuiProgramName);
    return false;
  }
  process_ = std::move(started);
  return platform::AwaitReadiness(&process_, platform::kGuiReadyMutexName, timeouts_.ready_poll_ms,
                                  timeouts_.ready_limit_ms, platform::kGuiProgramName);
}

void GuiProgram::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  platform::StopProgram(&process_, platform::kGuiExitEventName, platform::kGuiReadyMutexName,
                        timeouts_.stop_poll_ms, timeouts_.stop_polls, platform::kGuiProgramName);
}

}  // namespace vesk::client
