// The drive as programs see it: real mounts, real system calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/volume/drive_index.h"
#include "client/volume/fsd_control_request.h"
#include "client/volume/mcb.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_unmount.h"
#include "core/vesk_core.h"
#include "platform/drive_mounts.h"
#include "platform/fsd_records.h"
#include "platform/process.h"
#include "platform/testing/sanitizer_build.h"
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

// The driver's hidden names the volume's root holds.
std::vector<std::u16string> HiddenRootNames() {
  std::vector<std::u16string> names;
  std::lock_guard<std::recursive_mutex> guard(
      *client::TreeLock(client::testing::kDrive, client::kMainContainer));
  const client::Mcb* root = client::TreeRoot(client::testing::kDrive, client::kMainContainer);
  for (const client::Mcb* child = root != nullptr ? root->first_child : nullptr; child != nullptr;
       child = child->next_sibling) {
    if (child->name.starts_with(platform::kPendingDeletePrefix16)) names.push_back(child->name);
  }
  return names;
}

bool NamesTheHiddenItem(const uint8_t* request, size_t length) {
  constexpr size_t kNameLengthAt = 44, kNameAt = 48;
  if (length < kNameAt) return false;
  uint32_t bytes = 0;
  std::memcpy(&bytes, request + kNameLengthAt, sizeof bytes);
  if (bytes > length - kNameAt) return false;
  std::u16string name(bytes / sizeof(char16_t), u'\0');
  std::memcpy(name.data(), request + kNameAt, name.size() * sizeof(char16_t));
  return name.starts_with(platform::kPendingDeletePrefix16);
}

// The last close of a file deleted while open may come at any moment of the
// unlink, also while the file is being moved out of sight: the file still
// goes, and leaves no hidden item behind.
TEST_F(DriveTest, AFileDeletedWhileOpenGoesAtItsLastCloseWheneverThatComes) {
  std::mutex mu;
  std::condition_variable cv;
  bool hold_the_hide = false, hiding = false, closed = false;
  client::DriverRequestDispatcher* dispatcher = &dispatcher_;
  ASSERT_TRUE(channel_->Register(
      platform::DriverChannel::kModeCurrent,
      [&, callback = dispatcher->Callback()](uint32_t code, const uint8_t* request, size_t length,
                                             uint8_t* reply, size_t capacity,
                                             uint32_t* reply_size) {
        if (code == platform::kFsdRename && NamesTheHiddenItem(request, length)) {
          std::unique_lock lock(mu);
          if (hold_the_hide) {
            hiding = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return closed; });
          }
        }
        return callback(code, request, length, reply, capacity, reply_size);
      }));
  MountDrive();
  struct Case {
    const char* name;
    bool close_while_hiding;
  };
  const Case cases[] = {
      {"closed after the unlink", false},
      {"closed while it is being hidden", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      hold_the_hide = c.close_while_hiding;
      hiding = closed = false;
    }
    ASSERT_TRUE(WriteAll(Path("doomed.bin"), std::string(300000, 'd')));
    const int fd = open(Path("doomed.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    std::atomic<int> unlinked{-1};
    std::thread unlinker([&] { unlinked = unlink(Path("doomed.bin").c_str()) == 0 ? 0 : errno; });
    if (c.close_while_hiding) {
      {
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return hiding; }));
      }
      close(fd);
      // The kernel sends the release after close returns: wait for it, bounded.
      for (int i = 0; i < 60000 && channel_->OpenCountOf(client::testing::kDrive, st.st_ino) > 0;
           ++i) {
        usleep(1000);
      }
      std::lock_guard lock(mu);
      closed = true;
      cv.notify_all();
    }
    unlinker.join();
    EXPECT_EQ(unlinked.load(), 0);
    if (!c.close_while_hiding) close(fd);
    EXPECT_FALSE(fs::exists(Path("doomed.bin")));
    // Gone from the volume, not only from the listing.
    const uint32_t inode = static_cast<uint32_t>(st.st_ino);
    bool gone = false;
    for (int i = 0; i < 60000 && !gone; ++i) {
      gone = client::McbOfInode(client::testing::kDrive, client::kMainContainer, inode) == nullptr;
      if (!gone) usleep(1000);
    }
    EXPECT_TRUE(gone) << "inode " << inode;
    EXPECT_EQ(HiddenRootNames(), std::vector<std::u16string>{});
  }
}

// A mount that ends while a deleted file is still open leaves it hidden in
// the volume; the next mount deletes it when its folder is listed.
TEST_F(DriveTest, AHiddenFileAnEarlierMountLeftGoesWhenItsFolderIsListed) {
  MountDrive();
  ASSERT_TRUE(WriteAll(Path("kept.bin"), "kept"));
  ASSERT_TRUE(WriteAll(Path("left.bin"), std::string(300000, 'l')));
  const int fd = open(Path("left.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  ASSERT_EQ(unlink(Path("left.bin").c_str()), 0);
  const uint32_t inode = static_cast<uint32_t>(st.st_ino);
  CutMountAndMountAgain([&] {
    close(fd);
    ASSERT_NE(client::McbOfInode(client::testing::kDrive, client::kMainContainer, inode), nullptr);
  });
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(mount_point())) {
    listed.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(listed, std::vector<std::string>{"kept.bin"});
  EXPECT_EQ(client::McbOfInode(client::testing::kDrive, client::kMainContainer, inode), nullptr);
  EXPECT_EQ(HiddenRootNames(), std::vector<std::u16string>{});
  EXPECT_EQ(ReadAll(Path("kept.bin")), "kept");
}

// VeskCheckFolder, which lies next to this program, on `folder`: its exit
// status (0 when the volume needs no repair).
int CheckFolder(const std::string& folder) {
  std::string own;
  if (platform::OwnProgramFolder(&own) != kVeskOk) return -1;
  const int status = std::system((own + "/VeskCheckFolder '" + folder + "' >/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A delete leaves its inode to FREE_INODE, which the driver sends once the
// system lets go of the item: soon for a file nobody holds, and before the
// release answers for a folder still held open then (the kernel forgets
// nothing of a mount that goes). The volume closed after needs no repair.
TEST_F(DriveTest, DeletedInodesAreFreedOnceForgottenOrAtTheRelease) {
  auto frees = std::make_shared<std::atomic<int>>(0);
  platform::DriverRequestCallback inner = dispatcher_.Callback();
  ASSERT_TRUE(
      channel_->Register(platform::DriverChannel::kModeCurrent,
                         [frees, inner](uint32_t code, const uint8_t* request, size_t length,
                                        uint8_t* reply, size_t capacity, uint32_t* reply_size) {
                           if (code == platform::kFsdFreeInode) frees->fetch_add(1);
                           return inner(code, request, length, reply, capacity, reply_size);
                         }));
  MountDrive();
  ASSERT_TRUE(WriteAll(Path("gone.txt"), "g"));
  ASSERT_EQ(unlink(Path("gone.txt").c_str()), 0);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (frees->load() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(frees->load(), 1);

  ASSERT_EQ(mkdir(Path("held").c_str(), 0755), 0);
  // Held by a path descriptor: the kernel keeps the node, no handle opens.
  const int held = open(Path("held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(rmdir(Path("held").c_str()), 0);
  const int before_release = frees->load();
  ASSERT_EQ(client::UnmountVolume(client::testing::kDrive, true, false), kVeskOk);
  EXPECT_EQ(frees->load(), before_release + 1);
  close(held);
  EXPECT_EQ(CheckFolder(containers()), 0);
}

TEST_F(DriveTest, LinksAreRefused) {
  MountDrive();
  ASSERT_TRUE(WriteAll(Path("target.txt"), "t"));
  EXPECT_EQ(link(Path("target.txt").c_str(), Path("hard").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(symlink("target.txt", Path("soft").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
}

// access() answers from the bits stat shows: the drive keeps no execute
// bit, so no file passes X_OK (running one would fail), every folder does.
TEST_F(DriveTest, AccessAnswersFromTheModeBitsStatShows) {
  MountDrive();
  ASSERT_TRUE(WriteAll(Path("plain.sh"), "#!/bin/sh\n"));
  ASSERT_TRUE(WriteAll(Path("locked.txt"), "r"));
  ASSERT_EQ(chmod(Path("locked.txt").c_str(), 0444), 0);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(chmod(Path("plain.sh").c_str(), 0755), 0);  // an execute bit is not kept
  for (const char* name : {"plain.sh", "locked.txt", "dir"}) {
    struct stat st {};
    ASSERT_EQ(stat(Path(name).c_str(), &st), 0) << name;
    const struct {
      int mask;
      mode_t bit;
    } cases[] = {{R_OK, S_IRUSR}, {W_OK, S_IWUSR}, {X_OK, S_IXUSR}};
    for (const auto& c : cases) {
      const bool granted = access(Path(name).c_str(), c.mask) == 0;
      EXPECT_EQ(granted, (st.st_mode & c.bit) != 0) << name << " mask " << c.mask;
    }
  }
  struct stat st {};
  ASSERT_EQ(stat(Path("plain.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  EXPECT_NE(access(Path("dir").c_str(), X_OK), -1);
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
  // Thousands of random blocks written and verified in either build.
  constexpr uintmax_t kMiB = platform::testing::SanitizerScaled<uintmax_t>(64, 16);
  const std::string command =
      "fio --name=drive-verify --filename=" + Path("fio.bin") +
      " --rw=randwrite --bs=16k --size=" + std::to_string(kMiB) + "m" +
      " --ioengine=psync"
      " --verify=crc32c --do_verify=1 --verify_fatal=1 --verify_state_save=0"
      " --output=" +
      drive_root_ + "/fio.log";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << ReadAll(drive_root_ + "/fio.log");
  EXPECT_EQ(fs::file_size(Path("fio.bin")), kMiB << 20);
}

// A write far past the end of a small file that finds no room fails, and
// the file is as long as before.
TEST_F(DriveTest, AGrowingWriteThatFindsNoRoomLeavesTheSize) {
  MountDrive();
  ASSERT_TRUE(WriteAll(Path("one.bin"), "1"));
  const int fd = open(Path("one.bin").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const char byte = 'x';
  EXPECT_EQ(pwrite(fd, &byte, 1, off_t{64} << 20), -1);
  EXPECT_EQ(errno, ENOSPC);
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 1);
  close(fd);
  EXPECT_EQ(fs::file_size(Path("one.bin")), 1u);
}

// What a handle reads from offset 0 (up to 64 bytes) once the kernel's
// cached pages of the file are dropped: the read reaches the drive.
std::string ReadPastThePageCache(int fd) {
  EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  std::string bytes(64, '\0');
  const ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

// A handle kept open reads every change of the file's size made through
// another handle: a write past the end, a truncation up and one down. The
// kernel's cached pages are dropped before each read, so that the read
// reaches the drive.
TEST_F(DriveTest, AnOpenFileReadsAtTheSizeEachChangeLeft) {
  MountDrive();
  ASSERT_TRUE(WriteAll(Path("size.bin"), "0123456789"));
  const int reader = open(Path("size.bin").c_str(), O_RDONLY);
  const int writer = open(Path("size.bin").c_str(), O_WRONLY);
  ASSERT_GE(reader, 0);
  ASSERT_GE(writer, 0);
  auto read_whole = [&] { return ReadPastThePageCache(reader); };
  EXPECT_EQ(read_whole(), "0123456789");
  struct Step {
    const char* what;
    std::function<bool()> change;
    std::string expected;
  };
  const std::vector<Step> steps = {
      {"a write past the end", [&] { return pwrite(writer, "abcdef", 6, 8) == 6; },
       "01234567abcdef"},
      {"a truncation up", [&] { return ftruncate(writer, 16) == 0; },
       std::string("01234567abcdef\0\0", 16)},
      {"a truncation down", [&] { return ftruncate(writer, 3) == 0; }, "012"},
      {"a write after the truncation", [&] { return pwrite(writer, "xyz", 3, 5) == 3; },
       std::string("012\0\0xyz", 8)},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.change()) << step.what;
    EXPECT_EQ(read_whole(), step.expected) << "after " << step.what;
  }
  close(writer);
  close(reader);
}

// The client grows a file that a handle holds open, not through the drive
// (as a change from elsewhere does), and says so with its notice: the
// handle's next read sees the new end.
TEST_F(DriveTest, AnOpenFileReadsTheSizeAChangeNoticeAnnounces) {
  MountDrive();
  ASSERT_TRUE(WriteAll(Path("grown.bin"), "0123456789"));
  const int reader = open(Path("grown.bin").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  struct stat st {};
  ASSERT_EQ(fstat(reader, &st), 0);
  const uint32_t inode = static_cast<uint32_t>(st.st_ino);
  auto read_whole = [&] { return ReadPastThePageCache(reader); };
  EXPECT_EQ(read_whole(), "0123456789");
  const std::string tail = "abcdef";
  uint32_t written = 0;
  ASSERT_EQ(veskWriteInode(client::testing::kDrive, client::kMainContainer, inode, 10, 0,
                           static_cast<uint32_t>(tail.size()), tail.data(), &written, 1,
                           context()->cipher, 1),
            kVeskOk);
  ASSERT_EQ(written, tail.size());
  channel_->Invalidate(u"F:\\grown.bin");
  EXPECT_EQ(read_whole(), "0123456789abcdef");
  close(reader);
}

TEST_F(DriveTest, AReadOnlyDriveRefusesChanges) {
  MountDrive(/*read_only=*/1);
  EXPECT_FALSE(WriteAll(Path("new.txt"), "x"));
  EXPECT_EQ(mkdir(Path("dir").c_str(), 0755), -1);
}

}  // namespace
}  // namespace vesk::drive_testing
