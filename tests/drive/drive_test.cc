// The drive as programs see it: real mounts, real system calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/volume/fsd_control_request.h"
#include "core/vesk_core.h"
#include "platform/drive_mounts.h"
#include "tests/drive/drive_fixture.h"

namespace vesk::drive_testing {
namespace {

namespace fs = std::filesystem;

TEST_F(DriveTest, TheDriveIsAVeskMountWhoseSizesAreTheVolumes) {
  MountDrive();
  bool found = false;
  for (const platform::MountEntry& entry : platform::ReadMountTable()) {
    if (entry.mount_point != mount_point()) continue;
    found = true;
    EXPECT_EQ(entry.fs_type, "fuse.vesk");
    EXPECT_EQ(entry.source, "VESKF");
  }
  EXPECT_TRUE(found);

  core::SuperBlock* super = nullptr;
  ASSERT_EQ(veskLoadSuper(client::testing::kDrive, 0, &super), kVeskOk);
  struct statvfs st {};
  ASSERT_EQ(statvfs(mount_point().c_str(), &st), 0);
  EXPECT_EQ(st.f_frsize, super->file_block_size);
  EXPECT_EQ(st.f_blocks, super->file_block_count);
  EXPECT_EQ(st.f_bfree, super->free_file_blocks);
  EXPECT_EQ(st.f_namemax, 128u);
}

TEST_F(DriveTest, CommonWritePatternsReadBack) {
  MountDrive();
  // Write a temporary file, then rename it over the real one.
  ASSERT_TRUE(WriteAll(Path("doc.txt"), "first"));
  ASSERT_TRUE(WriteAll(Path("doc.txt.tmp"), "second version"));
  ASSERT_EQ(rename(Path("doc.txt.tmp").c_str(), Path("doc.txt").c_str()), 0);
  EXPECT_EQ(ReadAll(Path("doc.txt")), "second version");
  EXPECT_FALSE(fs::exists(Path("doc.txt.tmp")));
  // Truncate and write.
  ASSERT_TRUE(WriteAll(Path("doc.txt"), "short"));
  EXPECT_EQ(ReadAll(Path("doc.txt")), "short");
  EXPECT_EQ(fs::file_size(Path("doc.txt")), 5u);
  // Append.
  ASSERT_TRUE(WriteAll(Path("doc.txt"), " and more", std::ios::app));
  EXPECT_EQ(ReadAll(Path("doc.txt")), "short and more");
  // A file larger than one transfer, with a pattern that shows misplaced bytes.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 4096);
  ASSERT_TRUE(WriteAll(Path("big.bin"), big));
  EXPECT_EQ(ReadAll(Path("big.bin")), big);
}

TEST_F(DriveTest, ATreeCopiesInAndOutUnchanged) {
  MountDrive();
  core::testing::TempFolder source;
  fs::create_directories(source.path() + "/src/a/b");
  ASSERT_TRUE(WriteAll(source.path() + "/src/top.txt", "top"));
  ASSERT_TRUE(WriteAll(source.path() + "/src/a/mid.txt", std::string(70000, 'm')));
  ASSERT_TRUE(WriteAll(source.path() + "/src/a/b/empty.txt", ""));
  const std::string copy_in = "cp -r " + source.path() + "/src " + Path("tree");
  ASSERT_EQ(std::system(copy_in.c_str()), 0);
  const std::string compare = "diff -r " + source.path() + "/src " + Path("tree");
  EXPECT_EQ(std::system(compare.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(Path("tree/a/b")));
}

TEST_F(DriveTest, RenamesReplaceAndChangeCase) {
  MountDrive();
  ASSERT_TRUE(WriteAll(Path("old.txt"), "old"));
  ASSERT_TRUE(WriteAll(Path("new.txt"), "new"));
  ASSERT_EQ(std::system(("mv " + Path("new.txt") + " " + Path("old.txt")).c_str()), 0);
  EXPECT_EQ(ReadAll(Path("old.txt")), "new");
  EXPECT_FALSE(fs::exists(Path("new.txt")));

  ASSERT_EQ(rename(Path("old.txt").c_str(), Path("Old.TXT").c_str()), 0);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(mount_point())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"Old.TXT"});
  EXPECT_EQ(ReadAll(Path("Old.TXT")), "new");
  // Lookups match the exact case, and a case variant of a name is taken.
  EXPECT_FALSE(fs::exists(Path("old.txt")));
  const int fd = open(Path("OLD.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EEXIST);
  if (fd >= 0) close(fd);
}

TEST_F(DriveTest, AFileDeletedWhileOpenStillReadsThroughItsHandle) {
  MountDrive();
  const std::string bytes(600000, 'k');
  ASSERT_TRUE(WriteAll(Path("open.bin"), bytes));
  const int fd = open(Path("open.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(Path("open.bin").c_str()), 0);
  EXPECT_FALSE(fs::exists(Path("open.bin")));
  EXPECT_TRUE(fs::is_empty(mount_point()));
  // The name is free for a new file at once.
  ASSERT_TRUE(WriteAll(Path("open.bin"), "new"));
  std::string read_back(bytes.size(), '\0');
  EXPECT_EQ(pread(fd, read_back.data(), read_back.size(), 0),
            static_cast<ssize_t>(read_back.size()));
  EXPECT_EQ(read_back, bytes);
  close(fd);
  EXPECT_EQ(ReadAll(Path("open.bin")), "new");
}

TEST_F(DriveTest, LinksAreRefused) {
  MountDrive();
  ASSERT_TRUE(WriteAll(Path("target.txt"), "t"));
  EXPECT_EQ(link(Path("target.txt").c_str(), Path("hard").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(symlink("target.txt", Path("soft").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
}

TEST_F(DriveTest, NamesAreMeasuredInUtf16Units) {
  MountDrive();
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    std::string name;
    int expected_errno;
  } cases[] = {
      {std::string(128, 'n'), 0},
      {std::string(129, 'n'), ENAMETOOLONG},
      {std::string(126, 'e') + emoji, 0},
      {std::string(127, 'e') + emoji, ENAMETOOLONG},
      {"bad:name", EINVAL},
  };
  for (const Case& c : cases) {
    const int fd = open(Path(c.name).c_str(), O_CREAT | O_WRONLY, 0644);
    if (c.expected_errno == 0) {
      EXPECT_GE(fd, 0) << c.name << ": " << errno;
    } else {
      EXPECT_EQ(fd, -1) << c.name;
      EXPECT_EQ(errno, c.expected_errno) << c.name;
    }
    if (fd >= 0) close(fd);
  }
}

TEST_F(DriveTest, AReleaseWithoutForceWaitsForOpenHandles) {
  MountDrive();
  ASSERT_TRUE(WriteAll(Path("held.txt"), "held"));
  const int fd = open(Path("held.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(client::SendReleaseRequest(*channel_, client::testing::kDrive, false),
            client::ReleaseOutcome::kRefused);
  close(fd);
  // The kernel sends the release after close returns: wait for it, bounded.
  client::ReleaseOutcome outcome = client::ReleaseOutcome::kRefused;
  for (int i = 0; i < 2000 && outcome != client::ReleaseOutcome::kReleased; ++i) {
    if (channel_->OpenHandles(client::testing::kDrive) == 0) {
      outcome = client::SendReleaseRequest(*channel_, client::testing::kDrive, false);
    } else {
      usleep(1000);
    }
  }
  EXPECT_EQ(outcome, client::ReleaseOutcome::kReleased);
}

// fio writes 64 MiB at random offsets, then reads every block back against
// its checksum.
TEST_F(DriveTest, RandomWritesVerifyWithChecksums) {
  MountDrive(/*read_only=*/0, /*size_mib=*/160);
  const std::string command = "fio --name=drive-verify --filename=" + Path("fio.bin") +
                              " --rw=randwrite --bs=16k --size=64m --ioengine=psync"
                              " --verify=crc32c --do_verify=1 --verify_fatal=1 --verify_state_save=0"
                              " --output=" + drive_root_ + "/fio.log";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << ReadAll(drive_root_ + "/fio.log");
  EXPECT_EQ(fs::file_size(Path("fio.bin")), 64u << 20);
}

TEST_F(DriveTest, AReadOnlyDriveRefusesChanges) {
  MountDrive(/*read_only=*/1);
  EXPECT_FALSE(WriteAll(Path("new.txt"), "x"));
  EXPECT_EQ(mkdir(Path("dir").c_str(), 0755), -1);
}

}  // namespace
}  // namespace vesk::drive_testing
