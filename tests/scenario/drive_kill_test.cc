#include "tests/scenario/drive_kill.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/drive_mounts.h"

namespace vesk::scenario {
namespace {

namespace fs = std::filesystem;

// A program waiting on its own drive ends when killed, and its drive stays
// in the table, dead.
TEST(DriveKillTest, AProgramWaitingOnItsOwnDriveEnds) {
  std::string pattern = "/tmp/vesk-drive-kill-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string folder = pattern;
  const std::string mount_point = folder + "/drive";
  const std::string reached = folder + "/reached";
  fs::create_directories(mount_point);
  ScenarioProcess process;
  ASSERT_TRUE(process.Start("self_waiting_drive", {mount_point, reached}, BaseEnvironment()));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(reached) && std::chrono::steady_clock::now() < give_up && process.running() &&
         !process.WaitExit(0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(reached)) << "the lookup never reached the drive";

  EXPECT_TRUE(KillWithDrives(process, folder, 30000));
  bool still_mounted = false;
  for (const platform::MountEntry& entry : platform::ReadMountTable()) {
    if (entry.mount_point == mount_point) still_mounted = true;
  }
  EXPECT_TRUE(still_mounted);

  AbortDrivesUnder(folder);  // a process the kill did not end can end now
  process.WaitExit(30000);
  umount2(mount_point.c_str(), MNT_DETACH);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace vesk::scenario
