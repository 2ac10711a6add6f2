// A child process creates, writes, names and deletes files until it is
// killed with SIGKILL at a random moment. After each kill the volume is
// opened again (which checks it) and must hold: every file the child had
// finished reads back its bytes, no name points at a free inode, no address
// entry or data block belongs to two files, and the bitmaps and the free
// counters agree with the chains.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>

#include "core/core_test_support.h"
#include "core/vesk_core.h"
#include "platform/clock.h"

namespace vesk::core {
namespace {

using testing::Value;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSlot = 5;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = 1024;

// What the child tells the parent through a pipe.
struct Report {
  uint32_t kind;  // kFinished or kDeleting
  uint32_t inode;
  uint32_t seed;
  uint32_t size;
};
constexpr uint32_t kFinished = 1;
constexpr uint32_t kDeleting = 2;

Bytes Content(uint32_t seed, uint32_t size) {
  Bytes out(size);
  uint32_t x = seed | 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

FsParams Params(const std::string& folder) {
  FsParams params = testing::SmallParams(kSlot, folder, kBlocks);
  params.file_block_size = kBlock;
  params.inode_count = 1024;
  return params;
}

bool OpenVolume(const std::string& folder, CipherHandle* cipher) {
  FsParams params = Params(folder);
  Guid group = testing::TestGroup();
  return veskInitializeFileSystem(&params, cipher, &group) == kVeskOk;
}

std::vector<uint8_t> DirEntry(uint32_t inode, const std::u16string& name) {
  std::vector<uint8_t> entry(sizeof(DirEntryHeader) + name.size() * 2);
  DirEntryHeader header{inode, static_cast<uint16_t>(entry.size()),
                        static_cast<uint8_t>(name.size()), 1};
  std::memcpy(entry.data(), &header, sizeof(header));
  std::memcpy(entry.data() + sizeof(header), name.data(), name.size() * 2);
  return entry;
}

// The child: works until killed. Never returns.
[[noreturn]] void RunWriter(const std::string& folder, int report_fd, uint32_t round) {
  testing::Cipher cipher;
  if (!OpenVolume(folder, cipher.get())) _exit(3);
  std::mt19937 random(round * 7919 + 1);
  std::deque<Report> live;
  for (uint32_t i = 0;; ++i) {
    const uint32_t n = veskCreateInode(kSlot, 0, 0);
    if (n == kNoInode) _exit(4);
    InodeRecord* r = nullptr;
    if (veskLoadInode(kSlot, 0, n, &r) != kVeskOk) _exit(5);
    r->parent_inode = kRootInode;
    const Report done{kFinished, n, static_cast<uint32_t>(random()),
                      1 + static_cast<uint32_t>(random() % (6 * kBlock))};
    const Bytes bytes = Content(done.seed, done.size);
    for (uint32_t at = 0; at < done.size;) {
      const uint32_t length =
          std::min<uint32_t>(done.size - at, 1 + static_cast<uint32_t>(random() % (2 * kBlock)));
      uint32_t written = 0;
      if (veskWriteInode(kSlot, 0, n, at, 0, length, bytes.data() + at, &written, 1, cipher.get(),
                         1) != kVeskOk) {
        _exit(6);
      }
      at += length;
    }
    r->state = kInodeInUse;
    const std::vector<uint8_t> entry =
        DirEntry(n, u"f" + std::u16string(1, u'a' + round % 26) + std::u16string(1, u'0' + i % 10) +
                        std::u16string(1, u'a' + i / 10 % 26));
    if (veskAddDiretoryEntry(kSlot, 0, kRootInode,
                             reinterpret_cast<const DirEntryHeader*>(entry.data())) != kVeskOk) {
      _exit(7);
    }
    if (veskUnloadInode(kSlot, 0, n) != kVeskOk) _exit(7);
    if (write(report_fd, &done, sizeof(done)) != sizeof(done)) _exit(8);
    live.push_back(done);

    if (live.size() > 24) {
      Report victim = live.front();
      live.pop_front();
      victim.kind = kDeleting;
      if (write(report_fd, &victim, sizeof(victim)) != sizeof(victim)) _exit(8);
      InodeRecord* v = nullptr;
      if (veskLoadInode(kSlot, 0, victim.inode, &v) != kVeskOk) _exit(9);
      const int32_t count = static_cast<int32_t>(v->address_count);
      if (veskUnloadInode(kSlot, 0, victim.inode) != kVeskOk ||
          veskDeleteDiretoryEntry(kSlot, 0, kRootInode, &victim.inode) != kVeskOk ||
          veskTruncateInode(kSlot, 0, victim.inode, count) != kVeskOk ||
          veskDeleteInode(kSlot, 0, victim.inode) != kVeskOk) {
        _exit(9);
      }
    }
  }
}

int PopCount(const std::vector<uint8_t>& bits) {
  int count = 0;
  for (uint8_t b : bits) count += std::popcount(b);
  return count;
}

// Free counters plus bits in use, per map: constant for a sound volume.
struct Balance {
  int64_t inodes;
  int64_t file_entries;
  int64_t dir_entries;
  int data_bits;
  bool operator==(const Balance&) const = default;
};

Balance ReadBalance(const testing::TempFolder& folder) {
  const Bytes sup = testing::ReadAll(folder.File(".sup", 0));
  SuperBlock sb;
  std::memcpy(&sb, sup.data(), sizeof(sb));
  return {int64_t{sb.free_inodes} + PopCount(testing::ReadAll(folder.File(".ibm", 0))),
          int64_t{sb.free_file_blocks} + PopCount(testing::ReadAll(folder.File(".fab", 0))),
          int64_t{sb.free_dir_entries} + PopCount(testing::ReadAll(folder.File(".dab", 0))),
          PopCount(testing::ReadAll(folder.File(".fdb", 0)))};
}

// Waits (bounded) for the writer's first report, always a finished file.
bool WaitForFirstReport(int fd, Report* report) {
  constexpr int kBoundMs = 120 * 1000;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kBoundMs) != 1) return false;
  return read(fd, report, sizeof(*report)) == sizeof(*report) && report->kind == kFinished;
}

TEST(CoreCrashTest, KilledWriterLeavesASoundVolume) {
  testing::TempFolder folder;
  testing::Cipher cipher;
  FsParams params = Params(folder.path());
  ASSERT_EQ(VeskFormat(&params), kVeskOk);
  ASSERT_EQ(VeskFinishFormat(kSlot, 0, 0), 2u);
  const Balance fresh = ReadBalance(folder);

  std::map<uint32_t, Report> finished;  // by inode
  std::mt19937 random(42);
  for (uint32_t round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      RunWriter(folder.path(), fds[1], round);
    }
    close(fds[1]);
    // The kill lands at a random moment after the writer's first finished
    // file: on a loaded machine the child may not have opened the volume
    // yet when a fixed delay runs out.
    Report report;
    const bool started = WaitForFirstReport(fds[0], &report);
    if (started) {
      finished[report.inode] = report;
      platform::GetClock().SleepMs(random() % 120);
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << WEXITSTATUS(status);
    ASSERT_TRUE(started) << "round " << round << ": no file finished within the bound";
    while (read(fds[0], &report, sizeof(report)) == sizeof(report)) {
      if (report.kind == kFinished) finished[report.inode] = report;
      if (report.kind == kDeleting) finished.erase(report.inode);
    }
    close(fds[0]);

    ASSERT_TRUE(OpenVolume(folder.path(), cipher.get())) << "round " << round;
    ASSERT_EQ(veskCheckFilesystem(kSlot, 0), kVeskOk);

    // Every finished file reads back its bytes.
    for (const auto& [inode, file] : finished) {
      InodeRecord* r = nullptr;
      ASSERT_EQ(veskLoadInode(kSlot, 0, inode, &r), kVeskOk) << "inode " << inode;
      Bytes back(file.size);
      uint32_t done = 0;
      EXPECT_EQ(
          veskReadInode(kSlot, 0, inode, 0, 0, file.size, back.data(), &done, 1, cipher.get()),
          kVeskOk);
      EXPECT_EQ(done, file.size);
      EXPECT_EQ(back, Content(file.seed, file.size)) << "inode " << inode << " round " << round;
      EXPECT_EQ(veskUnloadInode(kSlot, 0, inode), kVeskOk);
    }

    // No name points at a free inode.
    uint32_t cursor = 0;
    for (int names = 0; names < 10000; ++names) {
      DirEntryHeader* copy = nullptr;
      ASSERT_EQ(veskFindDirEntryByName(kSlot, 0, kRootInode, &cursor, nullptr, 0, &copy), kVeskOk);
      if (copy == nullptr) break;
      const uint32_t inode = copy->inode;
      std::free(copy);
      InodeRecord* r = nullptr;
      EXPECT_EQ(veskLoadInode(kSlot, 0, inode, &r), kVeskOk) << "a name points at " << inode;
      if (r != nullptr) {
        EXPECT_EQ(veskUnloadInode(kSlot, 0, inode), kVeskOk);
      }
    }

    // No entry or data block belongs to two files.
    std::set<uint32_t> entries;
    std::set<uint32_t> data_blocks;
    FileAdEntry* table = veskGetFileAdPointer(kSlot, 0);
    for (uint32_t inode = kFirstUserInode; inode < params.inode_count; ++inode) {
      InodeRecord* r = nullptr;
      if (veskLoadInode(kSlot, 0, inode, &r) != kVeskOk) continue;
      if ((r->attributes & kAttributeDirectory) == 0) {
        uint32_t at = r->first_address;
        for (uint32_t step = 0; step < r->address_count; ++step) {
          ASSERT_TRUE(entries.insert(at).second) << "entry " << at << " is in two chains";
          const FileAdEntry& e = table[at];
          if ((e.flags & kAdAllocated) != 0 && (e.flags & kAdBorrowed) == 0) {
            EXPECT_TRUE(data_blocks.insert(Value(e.data_block)).second)
                << "data block " << Value(e.data_block) << " is in two files";
          }
          at = e.next;
        }
      }
      EXPECT_EQ(veskUnloadInode(kSlot, 0, inode), kVeskOk);
    }
    ASSERT_EQ(veskUninitializeFileSystem(kSlot, 0, 0, cipher.get()), 2u);

    // The counters and bitmaps agree with the chains.
    const Balance now = ReadBalance(folder);
    EXPECT_EQ(now.inodes, fresh.inodes) << "round " << round;
    EXPECT_EQ(now.file_entries, fresh.file_entries) << "round " << round;
    EXPECT_EQ(now.dir_entries, fresh.dir_entries) << "round " << round;
    EXPECT_EQ(now.data_bits, fresh.data_bits + static_cast<int>(data_blocks.size()))
        << "round " << round;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_FALSE(finished.empty()) << "the writer never finished a file";
}

}  // namespace
}  // namespace vesk::core
