// The client's services on a real drive: the item remover and the exclusive
// hold through the mount, the volume label, forced release.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "client/app/mount_drive_shell.h"
#include "client/app/mount_item_remover.h"
#include "client/volume/fsd_control_request.h"
#include "core/vesk_core.h"
#include "platform/drive_mounts.h"
#include "platform/fsd_records.h"
#include "platform/text.h"
#include "tests/drive/drive_fixture.h"

namespace vesk::drive_testing {
namespace {

namespace fs = std::filesystem;
using client::DriveCallResult;

class DriveServicesTest : public DriveTest {
 public:
  void SetUp() override {
    DriveTest::SetUp();
    remover_ = std::make_unique<client::MountItemRemover>(*channel_);
  }
  void TearDown() override {
    remover_.reset();
    DriveTest::TearDown();
  }

  // The kernel sends a file's release after close returns: waits (bounded)
  // until the driver has counted every handle of `relative` closed.
  bool WaitClosed(const std::string& relative) {
    struct stat st {};
    if (stat(Path(relative).c_str(), &st) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (channel_->OpenCountOf(client::testing::kDrive, st.st_ino) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Writes a file and waits until it is closed for the driver.
  void MakeFile(const std::string& relative, const std::string& bytes) {
    ASSERT_TRUE(WriteAll(Path(relative), bytes));
    ASSERT_TRUE(WaitClosed(relative));
  }

  std::unique_ptr<client::MountItemRemover> remover_;
};

TEST_F(DriveServicesTest, DeletesTellInUseAndNotFoundApart) {
  MountDrive();
  MakeFile("closed.txt", "c");
  MakeFile("open.txt", "o");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  MakeFile("dir/inner.txt", "i");
  const int fd = open(Path("open.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  EXPECT_EQ(remover_->DeleteFileAt(u"F:\\closed.txt"), DriveCallResult::kOk);
  EXPECT_FALSE(fs::exists(Path("closed.txt")));
  EXPECT_EQ(remover_->DeleteFileAt(u"F:\\closed.txt"), DriveCallResult::kNotFound);
  EXPECT_EQ(remover_->DeleteFileAt(u"F:\\nowhere\\x.txt"), DriveCallResult::kNotFound);
  // An open file stays where it is, whole.
  EXPECT_EQ(remover_->DeleteFileAt(u"F:\\open.txt"), DriveCallResult::kInUse);
  EXPECT_EQ(ReadAll(Path("open.txt")), "o");
  EXPECT_FALSE(remover_->DeleteFile(u"F:\\open.txt"));
  close(fd);
  ASSERT_TRUE(WaitClosed("open.txt"));
  EXPECT_TRUE(remover_->DeleteFile(u"f:\\open.txt"));  // the letter in either case
  EXPECT_FALSE(fs::exists(Path("open.txt")));

  // A folder: not by DeleteFile, and only once empty.
  EXPECT_EQ(remover_->DeleteFileAt(u"F:\\dir"), DriveCallResult::kFailed);
  EXPECT_FALSE(remover_->RemoveDirectory(u"F:\\dir"));
  EXPECT_TRUE(remover_->DeleteFile(u"F:\\dir\\inner.txt"));
  EXPECT_TRUE(remover_->RemoveDirectory(u"F:\\dir\\"));
  EXPECT_FALSE(fs::exists(Path("dir")));
  EXPECT_FALSE(remover_->RemoveDirectory(u"F:\\"));  // never the root
}

TEST_F(DriveServicesTest, NormalAttributesMakeAReadOnlyFileWritable) {
  MountDrive();
  MakeFile("ro.txt", "r");
  ASSERT_EQ(chmod(Path("ro.txt").c_str(), 0444), 0);
  struct stat st {};
  ASSERT_EQ(stat(Path("ro.txt").c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0222, 0u);
  remover_->SetNormalAttributes(u"F:\\ro.txt");
  ASSERT_EQ(stat(Path("ro.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_EQ(remover_->DeleteFileAt(u"F:\\ro.txt"), DriveCallResult::kOk);
}

TEST_F(DriveServicesTest, NoPathLeadsOutOfTheMount) {
  MountDrive();
  // Items beside the mount point and above it, which paths with ".." or
  // other separators would reach.
  ASSERT_TRUE(WriteAll(drive_root_ + "/victim.txt", "v"));
  fs::create_directories(drive_root_ + "/victim_dir");
  ASSERT_TRUE(WriteAll(drive_root_ + "/victim_dir/x", "x"));
  ASSERT_EQ(mkdir(Path("a").c_str(), 0755), 0);
  MakeFile("a/in.txt", "in");
  const std::u16string paths[] = {
      u"F:\\..\\victim.txt",      u"F:\\a\\..\\..\\victim.txt", u"F:\\a/../../victim.txt",
      u"F:\\../victim.txt",       u"F:\\.\\a\\in.txt",          u"F:\\a\\\\in.txt",
      u"F:\\..\\victim_dir\\x",   u"F:\\..\\victim_dir",        u"F:..\\victim.txt",
      u"F:/../victim.txt",        u"1:\\a\\in.txt",             u"\\\\?\\F:\\a\\in.txt",
      u"F:\\a\\in.txt\\..",       u"F:\\a\\in.txt:stream",      u"",
  };
  for (const std::u16string& path : paths) {
    const std::string shown = platform::Utf16ToUtf8(path);
    remover_->SetNormalAttributes(path);
    EXPECT_NE(remover_->DeleteFileAt(path), DriveCallResult::kOk) << shown;
    EXPECT_FALSE(remover_->RemoveDirectory(path)) << shown;
    EXPECT_NE(remover_->OpenExclusive(path), DriveCallResult::kOk) << shown;
    EXPECT_NE(remover_->MoveItem(path, u"F:\\moved"), DriveCallResult::kOk) << shown;
    EXPECT_NE(remover_->MoveItem(u"F:\\a\\in.txt", path), DriveCallResult::kOk) << shown;
  }
  EXPECT_EQ(ReadAll(drive_root_ + "/victim.txt"), "v");
  EXPECT_EQ(ReadAll(drive_root_ + "/victim_dir/x"), "x");
  EXPECT_EQ(ReadAll(Path("a/in.txt")), "in");
  EXPECT_FALSE(fs::exists(drive_root_ + "/moved"));
  EXPECT_FALSE(fs::exists(Path("moved")));
}

TEST_F(DriveServicesTest, AHeldFileCannotBeOpenedDeletedOrRenamed) {
  MountDrive();
  MakeFile("held.txt", "held");
  MakeFile("other.txt", "other");
  ASSERT_EQ(remover_->OpenExclusive(u"F:\\held.txt"), DriveCallResult::kOk);
  EXPECT_EQ(remover_->OpenExclusive(u"F:\\held.txt"), DriveCallResult::kInUse);

  EXPECT_EQ(open(Path("held.txt").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(open(Path("held.txt").c_str(), O_WRONLY | O_TRUNC), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(unlink(Path("held.txt").c_str()), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(rename(Path("held.txt").c_str(), Path("moved.txt").c_str()), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(rename(Path("other.txt").c_str(), Path("held.txt").c_str()), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(remover_->MoveItem(u"F:\\held.txt", u"F:\\moved.txt"), DriveCallResult::kInUse);
  EXPECT_EQ(remover_->DeleteFileAt(u"F:\\held.txt"), DriveCallResult::kInUse);

  remover_->CloseExclusive(u"F:\\held.txt");
  EXPECT_EQ(ReadAll(Path("held.txt")), "held");
  ASSERT_TRUE(WaitClosed("held.txt"));

  // A file open anywhere is not granted.
  const int fd = open(Path("held.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(remover_->OpenExclusive(u"F:\\held.txt"), DriveCallResult::kInUse);
  close(fd);
  ASSERT_TRUE(WaitClosed("held.txt"));
  EXPECT_EQ(remover_->OpenExclusive(u"F:\\held.txt"), DriveCallResult::kOk);
  remover_->CloseExclusive(u"F:\\held.txt");
  EXPECT_EQ(remover_->OpenExclusive(u"F:\\missing.txt"), DriveCallResult::kNotFound);
  EXPECT_EQ(remover_->OpenExclusive(u"F:\\"), DriveCallResult::kFailed);
}

// The remover's delete and another program's open race: whatever comes
// first, a file some handle has open is never deleted under it (an unlink
// of an open file would hide it until its last close instead, out of the
// client's reach). The opener checks that its file keeps its name while it
// holds it open.
TEST_F(DriveServicesTest, TheRemoversDeleteNeverTakesAFileSomeHandleHasOpen) {
  MountDrive();
  const std::string target = Path("raced.txt");
  std::atomic<bool> stop{false};
  std::atomic<int> opens{0}, lost_names{0};
  std::thread opener([&] {
    uint32_t pause = 1;
    while (!stop.load()) {
      const int fd = open(target.c_str(), O_RDONLY);
      if (fd >= 0) {
        ++opens;
        usleep(200);
        struct stat st {};
        if (stat(target.c_str(), &st) != 0 && errno == ENOENT) ++lost_names;
        close(fd);
      }
      // Mostly the next open follows the close at once, and lands just
      // after a delete's check; now and then a pause lets a delete find
      // the file closed for sure.
      pause = pause * 1103515245u + 12345u;
      if ((pause >> 16) % 8 == 0) usleep(1000);
    }
  });
  int deleted = 0;
  for (int round = 0; round < 300; ++round) {
    if (!WriteAll(target, "r")) break;
    DriveCallResult result = DriveCallResult::kInUse;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (result == DriveCallResult::kInUse && std::chrono::steady_clock::now() < give_up) {
      result = remover_->DeleteFileAt(u"F:\\raced.txt");
      if (result == DriveCallResult::kInUse) usleep(20);
    }
    if (result != DriveCallResult::kOk) break;
    ++deleted;
  }
  stop = true;
  opener.join();
  EXPECT_EQ(deleted, 300);
  EXPECT_GT(opens.load(), 0);
  EXPECT_EQ(lost_names.load(), 0);
}

// A hold for delete keeps opens and renames out but lets its unlink
// through; its end after the delete leaves alone a hold taken since on a
// file that reuses the inode number.
TEST_F(DriveServicesTest, AHoldForDeleteLetsOnlyTheUnlinkThrough) {
  MountDrive();
  MakeFile("doomed.txt", "d");
  struct stat st {};
  ASSERT_EQ(stat(Path("doomed.txt").c_str(), &st), 0);
  ASSERT_EQ(channel_->HoldForDelete(client::testing::kDrive, st.st_ino), 0);
  EXPECT_EQ(channel_->HoldForDelete(client::testing::kDrive, st.st_ino), EBUSY);
  EXPECT_EQ(open(Path("doomed.txt").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(rename(Path("doomed.txt").c_str(), Path("moved.txt").c_str()), -1);
  EXPECT_EQ(errno, EBUSY);
  ASSERT_EQ(unlink(Path("doomed.txt").c_str()), 0);
  EXPECT_FALSE(fs::exists(Path("doomed.txt")));

  // Files made now take the freed inode number sooner or later.
  std::string reused;
  struct stat again {};
  for (int i = 0; i < 64 && reused.empty(); ++i) {
    const std::string name = "new" + std::to_string(i) + ".txt";
    MakeFile(name, "n");
    ASSERT_EQ(stat(Path(name).c_str(), &again), 0);
    if (static_cast<uint32_t>(again.st_ino) == static_cast<uint32_t>(st.st_ino)) reused = name;
  }
  ASSERT_FALSE(reused.empty()) << "no new file took inode " << static_cast<uint32_t>(st.st_ino);
  ASSERT_NE(again.st_ino, st.st_ino);  // another node id: another generation
  ASSERT_EQ(channel_->Hold(client::testing::kDrive, again.st_ino), 0);
  channel_->Unhold(client::testing::kDrive, st.st_ino);
  EXPECT_EQ(open(Path(reused).c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EBUSY);
  channel_->Unhold(client::testing::kDrive, again.st_ino);
  EXPECT_EQ(ReadAll(Path(reused)), "n");
}

// A folder that holds only a file an earlier mount left hidden (deleted
// while open) is removed: the remover's listing deletes the leftover.
TEST_F(DriveServicesTest, AFolderHoldingOnlyALeftoverOfAnEarlierMountIsRemoved) {
  MountDrive();
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  MakeFile("dir/left.bin", "l");
  const int fd = open(Path("dir/left.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(Path("dir/left.bin").c_str()), 0);
  CutMountAndMountAgain([&] { close(fd); });
  EXPECT_TRUE(remover_->RemoveDirectory(u"F:\\dir"));
  EXPECT_FALSE(fs::exists(Path("dir")));
}

// A replacement in place runs only while nobody has the file open, keeps
// every open out while it runs, and leaves the item itself as it was.
TEST_F(DriveServicesTest, AReplacementInPlaceShutsOutOpensAndKeepsTheItem) {
  MountDrive();
  MakeFile("kept.txt", "kept");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  struct stat before {};
  ASSERT_EQ(stat(Path("kept.txt").c_str(), &before), 0);
  int runs = 0;
  auto count_run = [&] { ++runs; };

  const int fd = open(Path("kept.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(remover_->ReplaceFileContent(u"F:\\kept.txt", count_run), DriveCallResult::kInUse);
  close(fd);
  ASSERT_TRUE(WaitClosed("kept.txt"));
  EXPECT_EQ(remover_->ReplaceFileContent(u"F:\\gone.txt", count_run),
            DriveCallResult::kNotFound);
  EXPECT_EQ(remover_->ReplaceFileContent(u"F:\\dir", count_run), DriveCallResult::kFailed);
  EXPECT_EQ(runs, 0);

  int open_errno = 0;
  int delete_errno = 0;
  EXPECT_EQ(remover_->ReplaceFileContent(u"F:\\kept.txt",
                                         [&] {
                                           ++runs;
                                           const int in = open(Path("kept.txt").c_str(), O_RDONLY);
                                           open_errno = in < 0 ? errno : 0;
                                           if (in >= 0) close(in);
                                           delete_errno =
                                               unlink(Path("kept.txt").c_str()) == 0 ? 0 : errno;
                                         }),
            DriveCallResult::kOk);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(open_errno, EBUSY);
  EXPECT_EQ(delete_errno, EBUSY);
  struct stat after {};
  ASSERT_EQ(stat(Path("kept.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(ReadAll(Path("kept.txt")), "kept");
}

TEST_F(DriveServicesTest, MovesNeverReplace) {
  MountDrive();
  MakeFile("a.txt", "a");
  MakeFile("b.txt", "b");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  EXPECT_EQ(remover_->MoveItem(u"F:\\a.txt", u"F:\\b.txt"), DriveCallResult::kFailed);
  EXPECT_EQ(ReadAll(Path("a.txt")), "a");
  EXPECT_EQ(ReadAll(Path("b.txt")), "b");
  EXPECT_EQ(remover_->MoveItem(u"F:\\a.txt", u"F:\\dir\\c.txt"), DriveCallResult::kOk);
  EXPECT_EQ(ReadAll(Path("dir/c.txt")), "a");
  EXPECT_FALSE(fs::exists(Path("a.txt")));
  EXPECT_EQ(remover_->MoveItem(u"F:\\a.txt", u"F:\\d.txt"), DriveCallResult::kNotFound);
  EXPECT_EQ(remover_->MoveItem(u"F:\\dir", u"F:\\dir2"), DriveCallResult::kOk);
  EXPECT_EQ(ReadAll(Path("dir2/c.txt")), "a");
  EXPECT_EQ(remover_->MoveItem(u"F:\\", u"F:\\x"), DriveCallResult::kFailed);
  EXPECT_EQ(remover_->MoveItem(u"F:\\b.txt", u"G:\\b.txt"), DriveCallResult::kFailed);
}

TEST_F(DriveServicesTest, TheLabelIsStoredInTheMountedVolume) {
  MountDrive();
  client::MountDriveShell shell(*channel_, shell_);
  EXPECT_EQ(shell.SetVolumeLabel(u"f:\\", u"Holiday photos"), platform::LabelResult::kOk);
  core::SuperBlock* super = nullptr;
  ASSERT_EQ(veskLoadSuper(client::testing::kDrive, 0, &super), kVeskOk);
  EXPECT_EQ(std::u16string(super->volume_label), u"Holiday photos");
  // A letter not mounted may be later; a path that is no root never is.
  EXPECT_EQ(shell.SetVolumeLabel(u"g:\\", u"x"), platform::LabelResult::kFailed);
  EXPECT_EQ(shell.SetVolumeLabel(u"f:\\dir", u"x"), platform::LabelResult::kAccessDenied);
  EXPECT_EQ(std::u16string(super->volume_label), u"Holiday photos");
  // The other calls go to the shell beneath.
  EXPECT_TRUE(shell.OpenPath(u"f:\\a"));
  EXPECT_EQ(shell_.Opened().back(), u"f:\\a");
}

// The kernel keeps a file's pages across opens only while the file is as it
// was at the last open.
TEST_F(DriveServicesTest, CachedPagesStayOnlyWhileTheFileIsUnchanged) {
  std::atomic<int> reads{0};
  client::DriverRequestDispatcher* dispatcher = &dispatcher_;
  ASSERT_TRUE(channel_->Register(
      platform::DriverChannel::kModeCurrent,
      [&reads, callback = dispatcher->Callback()](uint32_t code, const uint8_t* request,
                                                  size_t length, uint8_t* reply, size_t capacity,
                                                  uint32_t* reply_size) {
        if (code == platform::kFsdReadInode) ++reads;
        return callback(code, request, length, reply, capacity, reply_size);
      }));
  MountDrive();
  const std::string bytes(256 * 1024, 'p');
  MakeFile("cached.bin", bytes);
  auto read_through_new_open = [&] {
    const std::string got = ReadAll(Path("cached.bin"));
    return WaitClosed("cached.bin") && got == bytes;
  };
  ASSERT_TRUE(read_through_new_open());  // the first open: pages filled
  ASSERT_TRUE(read_through_new_open());  // this one remembers the file
  const int before_unchanged = reads.load();
  ASSERT_TRUE(read_through_new_open());
  EXPECT_EQ(reads.load(), before_unchanged);  // served from the kept pages

  // A new write time (no data change the kernel would see) drops them.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("cached.bin").c_str(), times, 0), 0);
  const int before_changed = reads.load();
  ASSERT_TRUE(read_through_new_open());
  EXPECT_GT(reads.load(), before_changed);
}

TEST_F(DriveServicesTest, AForcedReleaseCutsOpenHandles) {
  MountDrive();
  MakeFile("open.bin", std::string(100000, 'o'));
  const int fd = open(Path("open.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(client::SendReleaseRequest(*channel_, client::testing::kDrive, true),
            client::ReleaseOutcome::kReleased);
  // The connection is aborted: the handle fails at once instead of holding
  // the session (and the reaper) until it closes.
  char byte = 0;
  EXPECT_EQ(pread(fd, &byte, 1, 0), -1);
  close(fd);
  bool still_mounted = false;
  for (const platform::MountEntry& entry : platform::ReadMountTable()) {
    if (entry.mount_point == mount_point()) still_mounted = true;
  }
  EXPECT_FALSE(still_mounted);
}

}  // namespace
}  // namespace vesk::drive_testing
