// The fixture's own checks, on folders of this machine (no client, no FUSE).
#include "tests/e2e/e2e_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/drive_mounts.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

// The table still names the drive a restarted client has just detached: the
// folder under it opens, yet nothing is mounted there.
TEST(E2eFixtureTest, APlainFolderTheTableStillNamesIsNoDrive) {
  std::string pattern = fs::temp_directory_path().string() + "/vesk-e2e-fixture-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string drive = pattern + "/V";
  ASSERT_TRUE(fs::create_directory(drive));
  platform::SetMountInfoSource(
      [drive] { return "40 27 0:41 / " + drive + " rw - fuse.vesk VESKV rw\n"; });
  const bool mounted = DriveMounted(drive);
  platform::SetMountInfoSource(nullptr);
  fs::remove_all(pattern);
  EXPECT_FALSE(mounted);
}

}  // namespace
}  // namespace vesk::e2e
