// Every export, called where it has no container to work on, answers its
// failure value and touches nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "core/vesk_core.h"

namespace vesk::core {
namespace {

using testing::Cipher;
using testing::SmallParams;
using testing::TempFolder;
using testing::TestGroup;

// kOpenSlot is formatted and opened in the test; kNeverOpened is never touched, so it stands for a
// valid slot number with no container.
constexpr uint32_t kOpenSlot = 3;
constexpr uint32_t kNeverOpened = 7;

// One call per export. `call` gets the slot and container to use and
// answers whether the export gave its failure value.
struct ExportCase {
  const char* name;
  // `call` answers true when the export gave its failure value, or when the case does not apply to
  // that slot and container.
  std::function<bool(uint32_t slot, uint32_t container)> call;
};

std::vector<ExportCase> Cases(const std::string& folder, CipherHandle* cipher) {
  // These are static so the capture-free lambdas can point at them. Every case and every target
  // shares the same two objects.
  static InodeRecord record{};
  static SuperBlock superblock{};
  return {
      {"veskLoadSuper",
       [](uint32_t s, uint32_t c) {
         SuperBlock* out = &superblock;
         // `out` starts non-null, so `out == nullptr` proves the export cleared it instead of
         // leaving it untouched.
         return veskLoadSuper(s, c, &out) == kVeskError && out == nullptr;
       }},
      {"veskSaveSuper",
       [](uint32_t s, uint32_t c) { return veskSaveSuper(s, c, &superblock) == kVeskError; }},
      {"veskCreateInode",
       [](uint32_t s, uint32_t c) { return veskCreateInode(s, c, 0) == 0xFFFFFFFFu; }},
      {"veskLoadInode",
       [](uint32_t s, uint32_t c) {
         InodeRecord* out = &record;
         return veskLoadInode(s, c, 2, &out) == kVeskError && out == nullptr;
       }},
      {"veskSaveInode",
       [](uint32_t s, uint32_t c) { return veskSaveInode(s, c, 2, &record) == kVeskError; }},
      {"veskUnloadInode",
       [](uint32_t s, uint32_t c) { return veskUnloadInode(s, c, 2) == kVeskError; }},
      {"veskDeleteInode",
       [](uint32_t s, uint32_t c) { return veskDeleteInode(s, c, 3) == kVeskError; }},
      {"veskExpandInode",
       [](uint32_t s, uint32_t c) { return veskExpandInode(s, c, 3, 1, 1) == kVeskError; }},
      {"veskTruncateInode",
       [](uint32_t s, uint32_t c) { return veskTruncateInode(s, c, 3, 1) == kVeskError; }},
      {"veskGetFileAdPointer",
       [](uint32_t s, uint32_t c) { return veskGetFileAdPointer(s, c) == nullptr; }},
      {"veskGetFileBlkNoByAdBlkNo",
       [](uint32_t s, uint32_t c) { return veskGetFileBlkNoByAdBlkNo(s, c, 1) == 0xFFFFFFFFu; }},
      {"veskFileNoToAdBlkNo",
       [](uint32_t s, uint32_t c) { return veskFileNoToAdBlkNo(s, c, &record, 0) == 0; }},
      {"VeskFreeFileDataBlocks",
       [](uint32_t s, uint32_t c) { return VeskFreeFileDataBlocks(s, c, 1, 1) == kVeskError; }},
      {"veskCheckFilesystem",
       [](uint32_t s, uint32_t c) { return veskCheckFilesystem(s, c) == kVeskError; }},
      {"veskFlushFileSystem",
       [](uint32_t s, uint32_t c) { return veskFlushFileSystem(s, c) == kVeskError; }},
      {"veskTryLockFileSystem",
       [](uint32_t s, uint32_t c) {
         // A slot that exists has its section even while closed.
         int entered = veskTryLockFileSystem(s, c);
         if (entered != 0) veskUnlockFileSystem(s, c);
         // A slot below 26 with a container below 2 has its section even when closed. There,
         // TryLock may succeed, is undone at once, and is accepted. Kept as, for example, slot 7
         // container 0; refused as slot 26 or container 2.
         return entered == 0 || (s < 26 && c < 2);
       }},
      {"veskLockFileSystem/veskUnlockFileSystem",
       [](uint32_t s, uint32_t c) {
         veskLockFileSystem(s, c);
         veskUnlockFileSystem(s, c);
         // The lock and unlock calls have no result, so the case only requires that they return.
         return true;  // no crash, no result
       }},
      {"veskLockFileSystemShare",
       [](uint32_t s, uint32_t c) { return veskLockFileSystemShare(s, c) == 0; }},
      {"veskLockFileSystemExclusive",
       [](uint32_t s, uint32_t c) { return veskLockFileSystemExclusive(s, c) == 0; }},
      {"veskUnlockFileSystemShare/Exclusive",
       [](uint32_t s, uint32_t c) {
         veskUnlockFileSystemShare(s, c);
         veskUnlockFileSystemExclusive(s, c);
         return true;
       }},
      {"veskLockInode", [](uint32_t s, uint32_t c) { return veskLockInode(s, c, 2) == 0; }},
      {"PrintInodeBlkInfo",
       [](uint32_t s, uint32_t c) {
         PrintInodeBlkInfo(s, c, &record);
         return true;
       }},
      {"VeskFinishFormat",
       [](uint32_t s, uint32_t c) { return c != 0 || VeskFinishFormat(s, 0, 0) == 0; }},
      {"veskUninitializeFileSystem",
       [cipher](uint32_t s, uint32_t c) {
         // Only container 0 is tried; any other container makes the case pass untouched.
         return c != 0 || veskUninitializeFileSystem(s, 0, 1, cipher) == 0;
       }},
      {"VeskFormat",
       [folder](uint32_t s, uint32_t c) {
         // Slots 0 to 25 are valid format targets, so only slot 26 and 0xFFFFFFFF are tried.
         // 0xFFFFFFFF becomes 255 through the uint8_t cast, and it must still be refused.
         if (c != 0 || s < 26) return true;  // only a slot out of range is wrong
         FsParams params = SmallParams(static_cast<uint8_t>(s), folder);
         return VeskFormat(&params) == kVeskError;
       }},
      {"veskInitializeFileSystem",
       [folder, cipher](uint32_t s, uint32_t c) {
         if (c != 0 || s < 26) return true;
         FsParams params = SmallParams(static_cast<uint8_t>(s), folder);
         Guid group = TestGroup();
         return veskInitializeFileSystem(&params, cipher, &group) == kVeskError;
       }},
  };
}

TEST(ExportsTest, EveryExportAnswersItsFailureValueWithoutAContainer) {
  TempFolder folder;
  Cipher cipher;
  FsParams params = SmallParams(kOpenSlot, folder.path());
  ASSERT_EQ(VeskFormat(&params), kVeskOk);
  // The assertion expects VeskFinishFormat to answer 2 after a successful format of this slot.
  ASSERT_EQ(VeskFinishFormat(kOpenSlot, 0, 0), 2u);
  params = SmallParams(kOpenSlot, folder.path());
  Guid group = TestGroup();
  ASSERT_EQ(veskInitializeFileSystem(&params, cipher.get(), &group), kVeskOk);
  // Snapshot of the open slot's file, later compared byte for byte to show that no failing call
  // wrote to it.
  const std::vector<uint8_t> itb = testing::ReadAll(folder.File(".itb", 0));

  struct Target {
    const char* what;
    uint32_t slot;
    uint32_t container;
  };
  // Covers a valid but unopened slot, two out-of-range slot numbers, and a container number past 1
  // on a slot that is open.
  const Target targets[] = {
      {"a slot never opened", kNeverOpened, 0},
      {"slot 26", 26, 0},
      {"slot 0xFFFFFFFF", 0xFFFFFFFF, 0},
      {"container 2 of an open slot", kOpenSlot, 2},
  };
  // A separate folder, so any format or initialise attempt that wrongly went ahead could not touch
  // the open slot's files.
  TempFolder other_folder;
  for (const Target& target : targets) {
    // Cases is rebuilt for each target with the same folder and cipher, and each case is checked
    // independently.
    for (const ExportCase& export_case : Cases(other_folder.path(), cipher.get())) {
      EXPECT_TRUE(export_case.call(target.slot, target.container))
          << export_case.name << " on " << target.what;
    }
  }
  // The open slot is untouched and still works.
  EXPECT_EQ(veskFlushFileSystem(kOpenSlot, 0), kVeskOk);
  EXPECT_EQ(testing::ReadAll(folder.File(".itb", 0)), itb);
  // Expecting inode 3 checks that no failing veskCreateInode call used up a number in container 0
  // first.
  EXPECT_EQ(veskCreateInode(kOpenSlot, 0, 0), 3u);
  // The assertion expects veskUninitializeFileSystem to answer 2 after a successful close.
  EXPECT_EQ(veskUninitializeFileSystem(kOpenSlot, 0, 0, cipher.get()), 2u);

  // Once closed, the slot answers like one never opened.
  for (const ExportCase& export_case : Cases(other_folder.path(), cipher.get())) {
    // After closing, container 0 of kOpenSlot must fail every case, exactly like kNeverOpened.
    EXPECT_TRUE(export_case.call(kOpenSlot, 0)) << export_case.name << " on a closed slot";
  }
}

TEST(ExportsTest, NullArgumentsAreRefused) {
  EXPECT_EQ(VeskFormat(nullptr), kVeskError);
  Cipher cipher;
  Guid group = TestGroup();
  // A zeroed FsParams, so each null check below is reached with the other arguments non-null.
  FsParams params{};
  EXPECT_EQ(veskInitializeFileSystem(nullptr, cipher.get(), &group), kVeskError);
  EXPECT_EQ(veskInitializeFileSystem(&params, nullptr, &group), kVeskError);
  EXPECT_EQ(veskInitializeFileSystem(&params, cipher.get(), nullptr), kVeskError);
  EXPECT_EQ(veskLoadSuper(0, 0, nullptr), kVeskError);
  EXPECT_EQ(veskLoadInode(0, 0, 2, nullptr), kVeskError);
  // Null lock words are refused: acquire answers 0 and release answers 0.
  EXPECT_EQ(veskAcquireSpinLock(nullptr, 1, "test", 1), 0);
  EXPECT_EQ(veskReleaseSpinLock(nullptr, "test", 1), 0u);
  // veskInitCrypto returns nothing, so these two calls only show that a null argument on either
  // side does not crash it.
  veskInitCrypto(nullptr, cipher.get());
  veskInitCrypto(&group, nullptr);
}

}  // namespace
}  // namespace vesk::core
