/*
 * Ends a process that serves FUSE drives: SIGKILL with no wait, then an abort of every FUSE
 * connection mounted below its folder, so that a wait on its own drive can finish, then a bounded
 * wait.
 */
#include "tests/scenario/drive_kill.h"

#include <signal.h>

#include "driver/fuse_connection.h"
#include "platform/drive_mounts.h"

namespace vesk::scenario {

void AbortDrivesUnder(const std::string& folder) {
  for (const platform::MountEntry& entry : platform::ReadMountTable()) {
    const bool fuse = entry.fs_type == "fuse" || entry.fs_type.starts_with("fuse.");
    // The added slash keeps a sibling folder such as /tmp/x2 from matching /tmp/x.
    if (!fuse || !entry.mount_point.starts_with(folder + "/")) continue;
    if (const unsigned long connection = driver::FuseConnectionOf(entry.mount_point)) {
      driver::AbortFuseConnection(connection);
    }
  }
}

bool KillWithDrives(ScenarioProcess& process, const std::string& folder, int wait_ms) {
  if (process.Signal(SIGKILL, 0)) return true;
  AbortDrivesUnder(folder);
  return process.WaitExit(wait_ms);
}

}  // namespace vesk::scenario
