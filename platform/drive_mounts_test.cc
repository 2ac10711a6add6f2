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

}  // namespace
}  // namespace vesk::platform
