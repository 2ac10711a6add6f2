// The uses of this client's server lock that the drive's operations count:
// the access check that lets an open, a delete or a rename in counts one
// when this client holds the item's server lock, and every outcome of the
// operation gives it back, refused, failed or done. A use left behind keeps
// the lock with this client until its restart, and other devices cannot
// write the file; one given back twice lets the lock go while a handle
// still writes under it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/common/flag_word.h"
#include "client/common/server_flags.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/fs/request_names.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/volume/client_state.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb.h"
#include "client/volume/mcb_tree.h"
#include "core/vesk_core.h"
#include "proto/VeskCmd.pb.h"
#include "tests/drive/drive_fixture.h"

namespace vesk::drive_testing {
namespace {

constexpr int64_t kClientId = 0x5151;
using client::kServerReadOnly;
using client::kServerSpecialFolder;
using client::kSyncDataComplete;
using client::kSyncNeverSent;
// The lock's uses before each case: another open of the file uses it.
constexpr int32_t kUsesBefore = 1;
// An operation expected to fail, whatever its errno.
constexpr int kAnyError = -1;

class LockUseTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    if (HasFatalFailure()) return;
    client::ClientIdentity identity;
    identity.client_id = kClientId;
    client::GetClientState()->SetIdentity(identity);
    MountDrive();
  }
  void TearDown() override {
    client::GetClientState()->SetIdentity(client::ClientIdentity{});
    DriveTest::TearDown();
  }

  // The node of `name` in the drive's root; null when there is none.
  static client::Mcb* RootItem(std::u16string_view name) {
    std::lock_guard<std::recursive_mutex> guard(
        *client::TreeLock(client::testing::kDrive, client::kMainContainer));
    const client::Mcb* root = client::TreeRoot(client::testing::kDrive, client::kMainContainer);
    for (client::Mcb* child = root != nullptr ? root->first_child : nullptr; child != nullptr;
         child = child->next_sibling) {
      if (child->name == name) return child;
    }
    return nullptr;
  }

  // Whether the drive has `count` handles of `path` open, waiting (bounded)
  // for the closes the kernel sends after close() has returned.
  bool HandlesSettleAt(const std::string& path, long count) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (channel_->OpenCountOf(client::testing::kDrive, st.st_ino) != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The server's delete of the item `guid` is neither queued nor left to a
  // deletion record.
  void ExpectNoDeleteFor(const Guid& guid) {
    client::CmdQueueStore& store = context()->cmd_queue->store;
    bool delete_queued = true;
    ASSERT_EQ(store.FindQueuedCommand(guid, CMD_DeleteFile, &delete_queued), kVeskOk);
    EXPECT_FALSE(delete_queued);
    std::vector<client::DiffSetDeletion> held;
    ASSERT_EQ(store.DiffSetDeletions(&held), kVeskOk);
    EXPECT_TRUE(held.empty());
  }

  // Makes `name` (a file, or a folder) an item the server knows and whose
  // server lock this client holds, used by kUsesBefore opens.
  client::Mcb* LockedItem(const std::string& name, std::u16string_view name16, bool folder,
                          uint64_t file_id) {
    if (folder) {
      EXPECT_EQ(mkdir(Path(name).c_str(), 0755), 0);
    } else {
      EXPECT_TRUE(WriteAll(Path(name), "held under the server's lock"));
      // The close of the writing handle is over before the lock is ours.
      EXPECT_TRUE(HandlesSettleAt(Path(name), 0));
    }
    client::Mcb* node = RootItem(name16);
    if (node == nullptr) return nullptr;
    node->record->sync_flags = kSyncDataComplete;  // no longer made here
    node->record->file_id = file_id;
    node->lock_owner = static_cast<uint64_t>(kClientId);
    node->lock_count = kUsesBefore;
    return node;
  }
};

// Each operation, refused at each place it can be, or done: the uses of
// the lock are back where they were once it has answered (and, for the
// operations that open the file first, once that handle is closed).
TEST_F(LockUseTest, EveryOutcomeOfAnOperationGivesBackTheUseItsCheckCounted) {
  const std::string f = Path("locked.docx");
  const std::string g = Path("other.docx");
  struct Case {
    const char* what;
    std::function<void(client::Mcb* file, client::Mcb* other)> arrange;
    std::function<int()> operation;  // 0 or the errno
    int expected;                    // 0, the errno it fails with, or kAnyError
    bool open_during = false;        // a read handle of the file is open meanwhile
  };
  const Case cases[] = {
      {"an unlink the volume refuses",
       [](client::Mcb* file, client::Mcb*) { file->record->server_flags |= kServerSpecialFolder; },
       [&] { return unlink(f.c_str()) == 0 ? 0 : errno; }, EACCES},
      {"an unlink of an open file whose hiding the volume refuses",
       [](client::Mcb* file, client::Mcb*) { file->record->server_flags |= kServerReadOnly; },
       [&] { return unlink(f.c_str()) == 0 ? 0 : errno; }, kAnyError, true},
      {"a rename the access check refuses",
       [](client::Mcb* file, client::Mcb*) {
         file->state_flags.fetch_or(client::kMcbAttributeAccessOnly);
       },
       [&] { return rename(f.c_str(), Path("renamed.docx").c_str()) == 0 ? 0 : errno; }, EACCES},
      {"a rename the volume refuses",
       [](client::Mcb* file, client::Mcb*) { file->record->server_flags |= kServerReadOnly; },
       [&] { return rename(f.c_str(), Path("renamed.docx").c_str()) == 0 ? 0 : errno; }, kAnyError},
      {"a rename onto a file whose delete the volume refuses",
       [](client::Mcb*, client::Mcb* other) {
         other->record->server_flags |= kServerSpecialFolder;
       },
       [&] { return rename(f.c_str(), g.c_str()) == 0 ? 0 : errno; }, EACCES},
      {"a rename done", [](client::Mcb*, client::Mcb*) {},
       [&] {
         if (rename(f.c_str(), Path("renamed.docx").c_str()) != 0) return errno;
         return rename(Path("renamed.docx").c_str(), f.c_str()) == 0 ? 0 : errno;
       },
       0},
      {"an open while the client holds the file",
       [this](client::Mcb* file, client::Mcb*) {
         struct stat st {};
         ASSERT_EQ(stat(Path("locked.docx").c_str(), &st), 0);
         ASSERT_EQ(channel_->Hold(client::testing::kDrive, st.st_ino), 0);
         (void)file;
       },
       [&] {
         const int fd = open(f.c_str(), O_RDONLY);
         if (fd < 0) return errno;
         close(fd);
         return 0;
       },
       EBUSY},
      {"an open and its close", [](client::Mcb*, client::Mcb*) {},
       [&] {
         const int fd = open(f.c_str(), O_RDWR);
         if (fd < 0) return errno;
         close(fd);
         return 0;
       },
       0},
  };
  uint64_t id = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client::Mcb* file = LockedItem("locked.docx", u"locked.docx", false, ++id);
    client::Mcb* other = LockedItem("other.docx", u"other.docx", false, ++id);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(other, nullptr);
    int fd = -1;
    if (c.open_during) {
      fd = open(f.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(file->lock_count.load(), kUsesBefore + 1);
    }
    c.arrange(file, other);
    if (HasFatalFailure()) return;

    const int outcome = c.operation();
    if (c.expected == kAnyError) {
      EXPECT_NE(outcome, 0);
    } else {
      EXPECT_EQ(outcome, c.expected);
    }
    ASSERT_TRUE(HandlesSettleAt(f, c.open_during ? 1 : 0));
    EXPECT_EQ(file->lock_count.load(), kUsesBefore + (c.open_during ? 1 : 0));
    EXPECT_EQ(other->lock_count.load(), kUsesBefore);
    if (fd >= 0) close(fd);
    ASSERT_TRUE(HandlesSettleAt(f, 0));
    EXPECT_EQ(file->lock_count.load(), kUsesBefore);

    // Each case starts from files of its own.
    struct stat st {};
    if (stat(f.c_str(), &st) == 0) channel_->Unhold(client::testing::kDrive, st.st_ino);
    // Gone as files the server never knew, so that nothing waits for it.
    for (client::Mcb* node : {file, other}) {
      node->state_flags.fetch_and(static_cast<uint16_t>(~client::kMcbAttributeAccessOnly));
      node->record->server_flags = 0;
      node->record->sync_flags = kSyncNeverSent;
      node->lock_owner = 0;
    }
    ASSERT_EQ(unlink(f.c_str()), 0);
    ASSERT_EQ(unlink(g.c_str()), 0);
  }
}

// A rename onto a file that the volume refuses (the renamed file is
// read-only on the server) is refused before the file it would replace is
// touched: that file reads as before, and its server hears of no delete.
TEST_F(LockUseTest, ARefusedRenameLeavesTheFileItWouldReplace) {
  client::Mcb* file = LockedItem("locked.docx", u"locked.docx", false, 700);
  client::Mcb* other = LockedItem("other.docx", u"other.docx", false, 701);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(other, nullptr);
  file->record->server_flags |= kServerReadOnly;
  Guid other_guid;
  std::memcpy(&other_guid, other->record->guid, sizeof other_guid);

  EXPECT_NE(rename(Path("locked.docx").c_str(), Path("other.docx").c_str()), 0);
  EXPECT_EQ(ReadAll(Path("other.docx")), "held under the server's lock");
  EXPECT_EQ(other->record->sync_flags & kSyncNeverSent, 0u);
  ExpectNoDeleteFor(other_guid);
  ASSERT_TRUE(HandlesSettleAt(Path("other.docx"), 0));
  EXPECT_EQ(other->lock_count.load(), kUsesBefore);
  file->record->server_flags = 0;  // read-only there, it does not read here
  EXPECT_EQ(ReadAll(Path("locked.docx")), "held under the server's lock");
}

// A rename over a file that fails once the file's removal has begun (here
// the container has lost the renamed file's entry) leaves the file as it
// was, closed or still open: the same inode under its name, its content,
// marks and server identity, no delete for the server and no deletion on
// record; the use of the lock its delete check counted goes back. Without
// the fault the same rename replaces it (a file still open reads on
// through its handle).
TEST_F(LockUseTest, ARenameOverAFileThatFailsLeavesThatFileAsItWas) {
  uint64_t id = 720;
  for (const bool open_during : {false, true}) {
    SCOPED_TRACE(open_during ? "the file is open" : "the file is closed");
    const std::string f_name = "new" + std::to_string(id) + ".docx";
    const std::string g_name = "doc" + std::to_string(id) + ".docx";
    const std::string f = Path(f_name);
    const std::string g = Path(g_name);
    const std::u16string f16(f_name.begin(), f_name.end());
    const std::u16string g16(g_name.begin(), g_name.end());
    client::Mcb* file = LockedItem(f_name, f16, false, ++id);
    client::Mcb* other = LockedItem(g_name, g16, false, ++id);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(other, nullptr);
    // Its content is the server's: nothing left for a close to send.
    client::ClearFlagWordBits(other->record, client::kFlagDataToSend);
    const int fd = open_during ? open(g.c_str(), O_RDONLY) : -1;
    if (open_during) ASSERT_GE(fd, 0);
    const int32_t uses = other->lock_count.load();
    struct stat before {};
    ASSERT_EQ(stat(g.c_str(), &before), 0);
    const core::InodeRecord other_before = *other->record;
    Guid other_guid;
    std::memcpy(&other_guid, other->record->guid, sizeof other_guid);
    client::CmdQueueStore& store = context()->cmd_queue->store;
    int64_t queued = -1;
    ASSERT_EQ(store.CountQueuedCommands(&queued), kVeskOk);

    const uint32_t file_inode = file->inode_number;
    uint32_t entry = file_inode;
    ASSERT_EQ(veskDeleteDiretoryEntry(client::testing::kDrive, client::kMainContainer,
                                      core::kRootInode, &entry),
              kVeskOk);
    EXPECT_NE(rename(f.c_str(), g.c_str()), 0);
    ASSERT_EQ(
        client::AddMainDirEntry(client::testing::kDrive, core::kRootInode, file_inode, false, f16),
        kVeskOk);

    EXPECT_EQ(ReadAll(g), "held under the server's lock");
    struct stat after {};
    ASSERT_EQ(stat(g.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(RootItem(g16), other);
    ASSERT_NE(other->record, nullptr);
    // Packed fields: compared by value.
    EXPECT_EQ(uint32_t{other->record->sync_flags}, uint32_t{other_before.sync_flags});
    EXPECT_EQ(uint64_t{other->record->file_id}, uint64_t{other_before.file_id});
    EXPECT_EQ(std::memcmp(other->record->guid, other_before.guid, sizeof other_before.guid), 0);
    EXPECT_EQ(uint32_t{other->record->diff_inode}, uint32_t{other_before.diff_inode});
    int64_t queued_after = -1;
    ASSERT_EQ(store.CountQueuedCommands(&queued_after), kVeskOk);
    EXPECT_EQ(queued_after, queued);
    ExpectNoDeleteFor(other_guid);
    EXPECT_EQ(RootItem(f16), file);
    ASSERT_TRUE(HandlesSettleAt(g, open_during ? 1 : 0));
    EXPECT_EQ(other->lock_count.load(), uses);

    ASSERT_EQ(rename(f.c_str(), g.c_str()), 0);
    EXPECT_EQ(access(f.c_str(), F_OK), -1);
    EXPECT_EQ(RootItem(g16), file);
    if (open_during) {
      std::string read_back(64, '\0');
      const ssize_t got = pread(fd, read_back.data(), read_back.size(), 0);
      ASSERT_GT(got, 0);
      read_back.resize(static_cast<size_t>(got));
      EXPECT_EQ(read_back, "held under the server's lock");
      close(fd);
    }
  }
}

// A folder that still holds items is not removed, and the use its check
// counted goes back as for a file.
TEST_F(LockUseTest, ARefusedRmdirGivesBackTheUseItsCheckCounted) {
  client::Mcb* folder = LockedItem("folder", u"folder", true, 800);
  ASSERT_NE(folder, nullptr);
  ASSERT_TRUE(WriteAll(Path("folder/inside.txt"), "keeps the folder"));
  EXPECT_EQ(rmdir(Path("folder").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(folder->lock_count.load(), kUsesBefore);
}

}  // namespace
}  // namespace vesk::drive_testing
