// Supervising a helper program that tells it runs by holding a readiness
// object (platform/readiness.h) and ends when its exit event is set: the
// client's GUI program and its 64-bit companion.
#ifndef VESK_PLATFORM_PROGRAM_CONTROL_H_
#define VESK_PLATFORM_PROGRAM_CONTROL_H_

#include <cstdint>
#include <string_view>

#include "platform/process.h"

namespace vesk::platform {

// Waits until the just-started `process` holds `ready_name`, looking every
// `poll_ms` (injectable clock). False when the program ended first (the
// handle is then closed), or when `limit_ms` passed: the program is then
// terminated, so that no straggler is left, and the handle closed.
// `program` names it in the log.
bool AwaitReadiness(Process* process, std::string_view ready_name, uint32_t poll_ms,
                    uint32_t limit_ms, const char* program);

// Sets the exit event `exit_event_name` (if it exists), looks up to `polls`
// times, `poll_ms` apart, for `ready_name` to go, then terminates the
// program if it is still there; waits a little for its end and closes the
// handle.
void StopProgram(Process* process, std::string_view exit_event_name, std::string_view ready_name,
                 uint32_t poll_ms, uint32_t polls, const char* program);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_PROGRAM_CONTROL_H_
