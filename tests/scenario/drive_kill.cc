#include "tests/scenario/drive_kill.h"

#include <signal.h>

#include <fstream>

#include "platform/drive_mounts.h"

namespace vesk::scenario {

void AbortDrivesUnder(const std::string& folder) {
  for (const platform::MountEntry& entry : platform::ReadMountTable()) {
    const bool fuse = entry.fs_type == "fuse" || entry.fs_type.starts_with("fuse.");
    if (!fuse || !entry.mount_point.starts_with(folder + "/")) continue;
    // A FUSE mount's device is 0:<n>, and its connection is number n.
    if (!entry.device.starts_with("0:") || entry.device.size() < 3) continue;
    std::ofstream("/sys/fs/fuse/connections/" + entry.device.substr(2) + "/abort") << "1";
  }
}

bool KillWithDrives(ScenarioProcess& process, const std::string& folder, int wait_ms) {
  if (process.Signal(SIGKILL, 0)) return true;
  AbortDrivesUnder(folder);
  return process.WaitExit(wait_ms);
}

}  // namespace vesk::scenario
