#include "platform/drive_mounts.h"

#include <gtest/gtest.h>

namespace vesk::platform {
namespace {

TEST(DriveMountsTest, ParsesTheKernelsLinesAndSkipsOthers) {
  const std::string text =
      "36 35 98:0 /mnt1 /mnt/with\\040space rw,noatime master:1 - ext3 /dev/root rw\n"
      "garbage line\n"
      "40 35 0:52 / /home/u/VeskDrives/F rw,nosuid - fuse.vesk VESKFS rw,user_id=1000\n"
      "41 35 0:53 / /x rw shared:5 master:7 - fuse\n";  // no source: skipped
  const std::vector<MountEntry> entries = ParseMountInfo(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mount_point, "/mnt/with space");
  EXPECT_EQ(entries[0].fs_type, "ext3");
  EXPECT_EQ(entries[0].source, "/dev/root");
  EXPECT_EQ(entries[0].device, "98:0");
  EXPECT_EQ(entries[1].mount_point, "/home/u/VeskDrives/F");
  EXPECT_EQ(entries[1].fs_type, "fuse.vesk");
  EXPECT_EQ(entries[1].source, "VESKFS");
  EXPECT_EQ(entries[1].device, "0:52");
}

TEST(DriveMountsTest, TheSourceCanBeReplaced) {
  SetMountInfoSource([] { return std::string("1 1 0:1 / /a rw - tmpfs none rw\n"); });
  const std::vector<MountEntry> entries = ReadMountTable();
  SetMountInfoSource(nullptr);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mount_point, "/a");
  EXPECT_FALSE(ReadMountTable().empty());  // the real table has at least the root
}

// A mount put beneath another sits under it in the chain but may come later
// in the table: the topmost is the one nothing is mounted on.
TEST(DriveMountsTest, TheTopmostMountIsTheOneNothingSitsOn) {
  const std::vector<MountEntry> entries = ParseMountInfo(
      "28 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "46 47 0:41 / /d/V rw - fuse.vesk VESKV rw\n"   // the dead one, on top
      "47 28 0:42 / /d/V rw - fuse.vesk VESKV rw\n"   // put beneath it
      "48 28 0:43 / /d/W rw - fuse.vesk VESKW rw\n");
  const MountEntry* top = TopmostAt(entries, "/d/V");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->device, "0:41");
  ASSERT_NE(TopmostAt(entries, "/d/W"), nullptr);
  EXPECT_EQ(TopmostAt(entries, "/d/W")->device, "0:43");
  EXPECT_EQ(TopmostAt(entries, "/d/X"), nullptr);
}

// A retired mount (a dead one kept over its folder) carries no volume: the
// table leaves it out until it is forgotten.
TEST(DriveMountsTest, RetiredMountsAreLeftOutOfTheTable) {
  SetMountInfoSource([] {
    return std::string(
        "46 28 0:41 / /d/V rw - fuse.vesk VESKV rw\n"
        "47 28 0:42 / /d/W rw - fuse.vesk VESKW rw\n");
  });
  RetireMount("0:41");
  EXPECT_TRUE(IsRetiredMount("0:41"));
  std::vector<MountEntry> entries = ReadMountTable();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mount_point, "/d/W");
  ForgetRetiredMount("0:41");
  EXPECT_FALSE(IsRetiredMount("0:41"));
  EXPECT_EQ(ReadMountTable().size(), 2u);
  SetMountInfoSource(nullptr);
}

}  // namespace
}  // namespace vesk::platform
