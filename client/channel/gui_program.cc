#include "client/channel/gui_program.h"

#include <vector>

#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/gui_channel_names.h"
#include "platform/named_event.h"
#include "platform/readiness.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "GuiProgram";
// After a terminate, how long to wait for the process to be gone.
constexpr uint32_t kReapWaitMs = 2000;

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
  platform::Clock& clock = platform::GetClock();
  const uint64_t give_up = clock.TickCount64() + timeouts_.ready_limit_ms;
  for (;;) {
    if (IsReady()) return true;
    if (!process_.IsAlive()) {
      platform::DebugOutput(kTag, "%s ended before it was ready (status %d)",
                            platform::kGuiProgramName, process_.exit_status());
      return false;
    }
    if (clock.TickCount64() >= give_up) break;
    clock.SleepMs(timeouts_.ready_poll_ms);
  }
  platform::DebugOutput(kTag, "%s not ready after %u ms; terminated", platform::kGuiProgramName,
                        timeouts_.ready_limit_ms);
  process_.Terminate();
  process_.Wait(kReapWaitMs);
  return false;
}

void GuiProgram::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  platform::NamedEvent exit_event;
  if (platform::NamedEvent::Open(platform::kGuiExitEventName, &exit_event) == kVeskOk) {
    exit_event.Set();
    exit_event.Close();
  }
  bool gone = false;
  for (uint32_t i = 0; i < timeouts_.stop_polls; ++i) {
    if (!IsReady()) {
      gone = true;
      break;
    }
    platform::GetClock().SleepMs(timeouts_.stop_poll_ms);
  }
  if (!gone && process_.is_open()) {
    platform::DebugOutput(kTag, "%s did not end when asked; terminated", platform::kGuiProgramName);
    process_.Terminate();
  }
  if (process_.is_open()) process_.Wait(kReapWaitMs);
  process_.Close();
}

}  // namespace vesk::client
