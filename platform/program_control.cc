/*
 * Drives a helper program through start-up and shutdown using its readiness name, a named exit
 * event and its Process handle. AwaitReadiness polls until the name is held, the process has
 * ended, or the limit passes; StopProgram sets the exit event, then polls for the readiness name
 * to disappear before terminating. Every path leaves the Process closed, and waits use the clock
 * from GetClock.
 */
#include "platform/program_control.h"

#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/named_event.h"
#include "platform/readiness.h"

namespace vesk::platform {
namespace {

constexpr char kTag[] = "program";
// After a terminate, how long to wait for the process to be gone.
constexpr uint32_t kReapWaitMs = 2000;

}  // namespace

bool AwaitReadiness(Process* process, std::string_view ready_name, uint32_t poll_ms,
                    uint32_t limit_ms, const char* program) {
  Clock& clock = GetClock();
  // The limit counts from entry on the 64-bit tick count; with poll_ms 100 and limit_ms 5000 the
  // loop looks about 50 times.
  const uint64_t give_up = clock.TickCount64() + limit_ms;
  for (;;) {
    if (ReadinessObjectExists(ready_name)) return true;
    // IsAlive reaps an ended child, so exit_status in the log holds its code.
    if (!process->IsAlive()) {
      DebugOutput(kTag, "%s ended before it was ready (status %d)", program,
                  process->exit_status());
      process->Close();
      return false;
    }
    if (clock.TickCount64() >= give_up) break;
    clock.SleepMs(poll_ms);
  }
  DebugOutput(kTag, "%s not ready after %u ms; terminated", program, limit_ms);
  // The bounded Wait lets the killed child be reaped before Close, instead of staying a zombie.
  process->Terminate();
  process->Wait(kReapWaitMs);
  process->Close();
  return false;
}

void StopProgram(Process* process, std::string_view exit_event_name, std::string_view ready_name,
                 uint32_t poll_ms, uint32_t polls, const char* program) {
  NamedEvent exit_event;
  // A missing exit event is not an error; polling and terminating below still run.
  if (NamedEvent::Open(exit_event_name, &exit_event) == kVeskOk) {
    exit_event.Set();
    exit_event.Close();
  }
  bool gone = false;
  for (uint32_t i = 0; i < polls; ++i) {
    if (!ReadinessObjectExists(ready_name)) {
      gone = true;
      break;
    }
    GetClock().SleepMs(poll_ms);
  }
  // With polls of 0 the loop never runs, so an open program is terminated at once.
  if (!gone && process->is_open()) {
    DebugOutput(kTag, "%s did not end when asked; terminated", program);
    process->Terminate();
  }
  if (process->is_open()) process->Wait(kReapWaitMs);
  process->Close();
}

}  // namespace vesk::platform
