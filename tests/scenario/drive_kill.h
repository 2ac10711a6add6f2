// The end of a program that serves FUSE drives from its own threads. A
// thread of it may wait in the kernel for a drive's answer that one of its
// own handler threads had taken up: SIGKILL ends the handler, but that wait
// is not interruptible, and the process never ends while the drive's
// connection stays open. Aborting the connection answers the wait, as the
// program's own death would have; the drives are left mounted and dead.
#ifndef VESK_TESTS_SCENARIO_DRIVE_KILL_H_
#define VESK_TESTS_SCENARIO_DRIVE_KILL_H_

#include <string>

#include "tests/scenario/scenario_process.h"

namespace vesk::scenario {

// Aborts the connection of every FUSE mount below `folder`.
void AbortDrivesUnder(const std::string& folder);

// Sends SIGKILL to `process`, whose drives are mounted below `folder`, and
// waits up to `wait_ms` for its end; true once ended.
bool KillWithDrives(ScenarioProcess& process, const std::string& folder, int wait_ms);

}  // namespace vesk::scenario

#endif  // VESK_TESTS_SCENARIO_DRIVE_KILL_H_
