// The one directory cache shared by every slot and container: searches of
// different directories on several threads, while entries are added, always
// answer from the directory they name.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/core_test_support.h"
#include "core/vesk_core.h"

namespace vesk::core {
namespace {

using testing::Cipher;
using testing::SmallParams;
using testing::TempFolder;
using testing::TestGroup;

constexpr uint32_t kSlot = 22;

// Builds a record in the form AddDirectoryEntry takes: the header, then the name. The record
// length is 0 because the add sets its own, and type 1 makes it a file.
std::vector<uint8_t> Entry(uint32_t inode, const std::u16string& name) {
  std::vector<uint8_t> bytes(8 + name.size() * 2);
  DirEntryHeader h{inode, 0, static_cast<uint8_t>(name.size()), 1};
  std::memcpy(bytes.data(), &h, sizeof(h));
  std::memcpy(bytes.data() + 8, name.data(), name.size() * 2);
  return bytes;
}

// Each index gives two letters, i % 26 then i / 26, so container 1 with i = 27 gives "c1-bb". The
// "c" prefix keeps these apart from the adder's "extra-" names.
std::u16string NameOf(uint32_t container, int i) {
  return u"c" + std::u16string(1, u'0' + container) + u"-" + std::u16string(1, u'a' + i % 26) +
         std::u16string(1, u'a' + i / 26);
}

TEST(DirCacheConcurrencyTest, SearchesOfTwoContainersWhileAdding) {
  TempFolder folder;
  Cipher cipher;
  FsParams params = SmallParams(kSlot, folder.path());
  ASSERT_EQ(VeskFormat(&params), kVeskOk);
  ASSERT_EQ(VeskFinishFormat(kSlot, 0, 0), 2u);
  Guid group = TestGroup();
  ASSERT_EQ(veskInitializeFileSystem(&params, cipher.get(), &group), kVeskOk);
  // Both roots hold names that differ per container; inode = 1000 * container + i + 1.
  constexpr int kNames = 60;
  for (uint32_t container = 0; container < 2; ++container) {
    for (int i = 0; i < kNames; ++i) {
      std::vector<uint8_t> e = Entry(1000 * container + i + 1, NameOf(container, i));
      ASSERT_EQ(veskAddDiretoryEntry(kSlot, container, kRootInode,
                                     reinterpret_cast<const DirEntryHeader*>(e.data())),
                kVeskOk);
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 4; ++t) {
    searchers.emplace_back([&, t] {
      for (int round = 0; round < 1500; ++round) {
        // The container alternates each round, so one thread's searches hit different directories
        // in turn and keep replacing the single cached copy.
        const uint32_t container = (round + t) % 2;
        const int i = (round * 7 + t) % kNames;
        const std::u16string name = NameOf(container, i);
        uint32_t cursor = 0;
        DirEntryHeader* copy = nullptr;
        ResultCode result = veskFindDirEntryByName(kSlot, container, kRootInode, &cursor,
                                                   name.data(), name.size(), &copy);
        // An error, a miss or a record from the other root all count as wrong: container 0 holds
        // inodes 1 to 60 and container 1 holds 1001 to 1060.
        if (result != kVeskOk || copy == nullptr || copy->inode != 1000 * container + i + 1) {
          ++wrong;
        }
        // Copies come from malloc, and free(nullptr) does nothing when no record was found.
        std::free(copy);
      }
    });
  }
  // Each add moves its root's change counter, so cached copies go stale while the searches run.
  // The extra entries take inodes from 5000 and alternate between the two roots.
  std::thread adder([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      std::vector<uint8_t> e = Entry(5000 + i, u"extra-" + std::u16string(1, u'a' + i % 26));
      EXPECT_EQ(veskAddDiretoryEntry(kSlot, i % 2, kRootInode,
                                     reinterpret_cast<const DirEntryHeader*>(e.data())),
                kVeskOk);
    }
  });
  for (std::thread& t : searchers) t.join();
  // This is set only after the searchers have finished, so the adder stops early if it is still
  // adding.
  stop = true;
  adder.join();
  EXPECT_EQ(wrong.load(), 0);
  veskUninitializeFileSystem(kSlot, 0, 0, cipher.get());
}

}  // namespace
}  // namespace vesk::core
