// Readers and writers on one file of a real drive while change notices drop
// the kernel's caches of it; opens racing an exclusive hold; received
// copies put in place under the file's readers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/app/mount_item_remover.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/diff/diff_apply.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/diff/diff_inode_names.h"
#include "client/sync/queue/local_create.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "core/vesk_core.h"
#include "platform/thread_sanitizer.h"
#include "tests/drive/drive_fixture.h"

namespace vesk::drive_testing {
namespace {

TEST_F(DriveTest, ReadersAndWritersShareAFileWhileNoticesInvalidate) {
  MountDrive();
  constexpr size_t kSlot = 64 * 1024;
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  ASSERT_TRUE(WriteAll(Path("shared.bin"), std::string(kSlot * kWriters, '\0')));

  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  // Each writer fills its own slot with the round's number, round after
  // round; at the end every slot holds the last round's.
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const int fd = open(Path("shared.bin").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      for (int round = 1; round <= kRounds; ++round) {
        const std::string bytes(kSlot, static_cast<char>(round));
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(w * kSlot)),
                  static_cast<ssize_t>(kSlot));
      }
      close(fd);
    });
  }
  std::thread reader([&] {
    const int fd = open(Path("shared.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string slot(kSlot, '\0');
    while (writing.load()) {
      for (int w = 0; w < kWriters; ++w) {
        ASSERT_EQ(pread(fd, slot.data(), kSlot, static_cast<off_t>(w * kSlot)),
                  static_cast<ssize_t>(kSlot));
        // A read racing a write may mix rounds across pages, but every
        // byte is a round some writer wrote, never garbage.
        for (size_t i = 0; i < kSlot; ++i) {
          if (static_cast<uint8_t>(slot[i]) > kRounds) {
            torn.fetch_add(1);
            break;
          }
        }
      }
    }
    close(fd);
  });
  std::thread notifier([&] {
    while (writing.load()) channel_->Invalidate(u"F:\\shared.bin");
  });
  for (auto& t : threads) t.join();
  writing.store(false);
  reader.join();
  notifier.join();

  EXPECT_EQ(torn.load(), 0);
  const std::string final_bytes = ReadAll(Path("shared.bin"));
  EXPECT_EQ(final_bytes, std::string(kSlot * kWriters, static_cast<char>(kRounds)));
}

// Openers race a holder that takes and ends the exclusive hold over and
// over: no open may succeed while the hold is kept, and no hold may be
// granted while an open handle exists.
TEST_F(DriveTest, NoOpenPassesAnExclusiveHold) {
  MountDrive();
  ASSERT_TRUE(WriteAll(Path("contested.txt"), "c"));
  client::MountItemRemover remover(*channel_);
  constexpr int kOpeners = 4;
  constexpr int kHolds = 200;
  std::atomic<int> opened_now{0};  // handles the openers hold at this moment
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  std::atomic<int> violations{0};
  std::atomic<int> granted{0};
  std::vector<std::thread> openers;
  for (int i = 0; i < kOpeners; ++i) {
    openers.emplace_back([&] {
      while (!done.load()) {
        const int fd = open(Path("contested.txt").c_str(), O_RDONLY);
        if (fd < 0) continue;  // EBUSY while held
        opened_now.fetch_add(1);
        if (held.load()) violations.fetch_add(1);
        opened_now.fetch_sub(1);
        close(fd);
      }
    });
  }
  for (int i = 0; i < kHolds; ++i) {
    if (remover.OpenExclusive(u"F:\\contested.txt") != client::DriveCallResult::kOk) continue;
    held.store(true);
    ++granted;
    if (opened_now.load() != 0) violations.fetch_add(1);
    std::this_thread::yield();
    if (opened_now.load() != 0) violations.fetch_add(1);
    held.store(false);
    remover.CloseExclusive(u"F:\\contested.txt");
  }
  done.store(true);
  for (auto& t : openers) t.join();
  EXPECT_EQ(violations.load(), 0);
  // Holds were granted at all; without one the loop above tested nothing.
  for (int i = 0; i < 6000 && granted.load() == 0; ++i) {
    if (remover.OpenExclusive(u"F:\\contested.txt") == client::DriveCallResult::kOk) {
      ++granted;
      remover.CloseExclusive(u"F:\\contested.txt");
    } else {
      usleep(10000);
    }
  }
  EXPECT_GT(granted.load(), 0);
}

// Full copies received from the server are put in place again and again
// while readers open, read and close the file and look its name up. The
// file is the same item all along: no lookup or open may meet ENOENT or
// ESTALE (an open may only be refused as busy while a copy goes in), every
// read sees one whole copy, and a read after each copy sees that copy.
TEST_F(DriveTest, ReceivedCopiesGoInPlaceUnderTheFilesReaders) {
  MountDrive();
  constexpr int32_t kDriveIndex = client::testing::kDrive;
  constexpr int kReaders = 4;
  constexpr int kCopies = 20;
  constexpr size_t kSize = 6000;  // every copy the same size: only bytes tell them apart
  auto copy_bytes = [](int n) { return std::string(kSize, static_cast<char>('A' + n % 26)); };
  ASSERT_TRUE(WriteAll(Path("shared.txt"), copy_bytes(0)));

  // The Diff folder the received copies live in.
  client::Mcb* diff_root = client::TreeRoot(kDriveIndex, client::kDiffContainer);
  ASSERT_NE(diff_root, nullptr);
  client::Mcb* diff_folder =
      client::FindChildMcbByName(kDriveIndex, client::kDiffContainer, diff_root, u"Diff");
  if (diff_folder == nullptr) {
    client::NewInodeFields folder;
    folder.attributes = core::kAttributeDirectory;
    diff_folder = client::InternalCreateInode(kDriveIndex, client::kDiffContainer,
                                              diff_root->record, u"Diff", folder);
  }
  ASSERT_NE(diff_folder, nullptr);
  context()->special_folders[client::kSpecialDiffFolder] =
      static_cast<int32_t>(diff_folder->inode_number);
  client::Mcb* file = nullptr;
  {
    client::HeldNode node(kDriveIndex, client::kMainContainer, [&] {
      return client::FindMcbByDrivePath(kDriveIndex, client::kMainContainer, u"F:\\shared.txt");
    });
    file = node.get();
  }
  ASSERT_NE(file, nullptr);
  core::InodeRecord* master = file->record;
  // No diff build runs on this drive: the first write counts as sent, as
  // it must before a received copy may replace the content.
  client::ClearFlagWordBits(master, client::kFlagDataToSend);
  file->diff_pending.store(0);

  client::MountItemRemover remover(*channel_);
  client::SetDriveItemRemover(&remover);
  std::mutex faults_mu;
  std::vector<std::string> faults;
  auto fault = [&](const std::string& what) {
    std::lock_guard lock(faults_mu);
    if (faults.size() < 20) faults.push_back(what);
  };
  // Which copy `bytes` is (its number modulo 26), or -1 when it is none whole.
  auto copy_number = [&](const std::string& bytes) {
    if (bytes.size() != kSize || bytes.find_first_not_of(bytes[0]) != std::string::npos) return -1;
    return bytes[0] - 'A';
  };
  // The readers stop and are joined on every way out of the test.
  struct Readers {
    std::atomic<bool> done{false};
    // Set while a copy has waited long for the file to be free: readers
    // that never pause would keep a handle open for good on a busy machine.
    std::atomic<bool> stand_back{false};
    std::vector<std::thread> threads;
    ~Readers() {
      done.store(true);
      for (auto& t : threads) t.join();
      client::SetDriveItemRemover(nullptr);
    }
  } readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.threads.emplace_back([&] {
      std::string bytes(kSize + 1, '\0');
      while (!readers.done.load()) {
        if (readers.stand_back.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        const int fd = open(Path("shared.txt").c_str(), O_RDONLY);
        if (fd < 0) {
          if (errno != EBUSY) fault(std::string("open: ") + std::strerror(errno));
          continue;
        }
        const ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
        if (got < 0) {
          fault(std::string("read: ") + std::strerror(errno));
        } else if (copy_number(bytes.substr(0, static_cast<size_t>(got))) < 0) {
          fault("a read of " + std::to_string(got) + " bytes that is no whole copy");
        }
        close(fd);
      }
    });
  }
  readers.threads.emplace_back([&] {
    while (!readers.done.load()) {
      struct stat st {};
      if (stat(Path("shared.txt").c_str(), &st) != 0) {
        fault(std::string("stat: ") + std::strerror(errno));
      }
    }
  });

  for (int n = 1; n <= kCopies; ++n) {
    SCOPED_TRACE(n);
    // The copy as the download leaves it: complete, in the master's chain.
    client::NewInodeFields f;
    f.file_id = 9000 + static_cast<uint64_t>(n);
    f.version = static_cast<uint32_t>(n);
    f.diff_type = client::kDiffFull;
    core::InodeRecord* full = client::CreateNamedDiffInode(kDriveIndex, &f);
    ASSERT_NE(full, nullptr);
    const std::string bytes = copy_bytes(n);
    uint32_t written = 0;
    ASSERT_EQ(veskWriteInode(kDriveIndex, client::kDiffContainer, full->inode_number, 0, 0,
                             static_cast<uint32_t>(bytes.size()), bytes.data(), &written, 1,
                             context()->cipher, 1),
              kVeskOk);
    full->master_inode = master->inode_number;
    std::memcpy(full->master_guid, master->guid, sizeof(full->master_guid));
    full->fill_position = full->address_count;
    full->sync_flags |= client::kSyncDataComplete;
    {
      // Linked as the download links it: under the tree lock the open
      // path's access check reads the link under, and under the link's own
      // mutex the storage kernel's read path reads it under.
      std::lock_guard<std::recursive_mutex> tree(
          *client::TreeLock(kDriveIndex, client::kMainContainer));
      ASSERT_EQ(veskSetDiffLink(kDriveIndex, master, full->inode_number), kVeskOk);
    }
    client::LinkDiffIntoChain(kDriveIndex, master, full);
    // Refused while a reader has the file open: tried again, as the work
    // item does.
    const auto start = std::chrono::steady_clock::now();
    const auto give_up = start + std::chrono::seconds(60);
    ResultCode rc = kVeskDeny;
    while ((rc = client::ApplyFullDiff(kDriveIndex, master, full)) == kVeskDeny &&
           std::chrono::steady_clock::now() < give_up) {
      if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100)) {
        readers.stand_back.store(true);
      }
      std::this_thread::yield();
    }
    readers.stand_back.store(false);
    if (rc != kVeskOk) {
      ADD_FAILURE() << "copy " << n << " not put in place: " << rc;
      break;
    }
    const std::string now = ReadAll(Path("shared.txt"));
    if (copy_number(now) != n % 26) {
      ADD_FAILURE() << "copy " << n << " put in place, but " << now.size() << " bytes read";
      break;
    }
  }
  readers.done.store(true);
  for (auto& t : readers.threads) t.join();
  readers.threads.clear();
  std::lock_guard lock(faults_mu);
  for (const std::string& f : faults) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace vesk::drive_testing
