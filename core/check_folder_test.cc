// The check of a volume folder's copy (CheckSlotFolder) and the
// VeskCheckFolder program that runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/container.h"
#include "core/core_test_support.h"
#include "core/vesk_core.h"
#include "core/volume.h"
#include "platform/process.h"

namespace vesk::core {
namespace {

using testing::Cipher;
using testing::ReadAll;
using testing::SmallParams;
using testing::TempFolder;
using testing::TestGroup;

constexpr uint32_t kSlot = 19;

// Each test formats a fresh volume in its own temp folder. Open reopens it from a copy of the
// parameters that SetUp kept.
class CheckFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FsParams params = SmallParams(kSlot, folder_.path());
    ASSERT_EQ(VeskFormat(&params), kVeskOk);
    ASSERT_EQ(VeskFinishFormat(kSlot, 0, 0), 2u);
    params_ = params;
  }
  // The return value is ignored here because a test may already have closed the slot.
  void TearDown() override { veskUninitializeFileSystem(kSlot, 0, 0, cipher_.get()); }
  void Open() {
    Guid group = TestGroup();
    FsParams params = params_;
    ASSERT_EQ(veskInitializeFileSystem(&params, cipher_.get(), &group), kVeskOk);
  }
  void Close() { ASSERT_EQ(veskUninitializeFileSystem(kSlot, 0, 0, cipher_.get()), 2u); }
  // The program's exit status on `folder`, after the options `options`.
  static int RunTool(const std::string& folder, const std::string& options = "") {
    std::string own_folder;
    if (platform::OwnProgramFolder(&own_folder) != kVeskOk) return -1;
    // The folder is single-quoted and all output is discarded, so only the exit status reaches the
    // test. Empty options leave only a harmless extra space.
    const std::string command = own_folder + "/" + VESK_CHECK_FOLDER_PROGRAM + " " + options +
                                " '" + folder + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // A program that does not exit normally gives -1, the same as an unknown program folder, which
    // keeps both apart from 0, 1 and 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Looks at fewer counters than the program's NeedsRepair: dropped and doubtful data blocks are
  // not tested.
  static bool Clean(const CheckReport& r) {
    return r.inodes_deleted == 0 && r.chains_cut == 0 && r.entries_removed == 0 &&
           r.bits_set == 0 && r.bits_cleared == 0 && r.counters_fixed == 0 && r.files.empty();
  }

  TempFolder folder_;
  Cipher cipher_;
  FsParams params_{};
};

TEST_F(CheckFolderTest, AVolumeClosedInOrderNeedsNothing) {
  Open();
  const uint32_t inode = veskCreateInode(kSlot, 0, 0);
  InodeRecord* r = nullptr;
  ASSERT_EQ(veskLoadInode(kSlot, 0, inode, &r), kVeskOk);
  // Marking the inode in use completes it, so the check has nothing to delete.
  r->state = kInodeInUse;
  EXPECT_EQ(veskUnloadInode(kSlot, 0, inode), kVeskOk);
  Close();
  EXPECT_EQ(RunTool(folder_.path()), 0);
  CheckReport reports[kContainersPerSlot];
  ASSERT_EQ(CheckSlotFolder(folder_.path(), reports), kVeskOk);
  EXPECT_TRUE(Clean(reports[0]));
  EXPECT_TRUE(Clean(reports[1]));
}

TEST_F(CheckFolderTest, AHalfMadeInodeIsReportedAndTheFolderLeftAsItWas) {
  Open();
  const uint32_t half = veskCreateInode(kSlot, 0, 0);  // stays half-made
  ASSERT_NE(half, kNoInode);
  Close();
  // Snapshot of container 0's inode table file, to show the program leaves the folder unchanged.
  const std::vector<uint8_t> before = ReadAll(folder_.File(".itb", 0));
  EXPECT_EQ(RunTool(folder_.path()), 1);
  EXPECT_EQ(ReadAll(folder_.File(".itb", 0)), before);  // the program checked a copy
  CheckReport reports[kContainersPerSlot];
  // CheckSlotFolder works on the folder itself, so this call makes the repairs.
  ASSERT_EQ(CheckSlotFolder(folder_.path(), reports), kVeskOk);
  EXPECT_EQ(reports[0].inodes_deleted, 1u);
  // What it changed in place is sound now: a second check finds nothing.
  ASSERT_EQ(CheckSlotFolder(folder_.path(), reports), kVeskOk);
  EXPECT_TRUE(Clean(reports[0]));
}

TEST_F(CheckFolderTest, InPlaceTheRepairsStayAndASecondRunFindsNothing) {
  Open();
  ASSERT_NE(veskCreateInode(kSlot, 0, 0), kNoInode);  // stays half-made
  Close();
  const std::vector<uint8_t> before = ReadAll(folder_.File(".itb", 0));
  EXPECT_EQ(RunTool(folder_.path(), "--in-place"), 1);
  EXPECT_NE(ReadAll(folder_.File(".itb", 0)), before);
  EXPECT_EQ(RunTool(folder_.path(), "--in-place"), 0);
  EXPECT_EQ(RunTool(folder_.path()), 0);
  // Three options make argc 4, which is neither 2 nor a valid 3, so the program prints its usage
  // line and exits with 2.
  EXPECT_EQ(RunTool(folder_.path(), "--in-place --other"), 2);
}

TEST_F(CheckFolderTest, FoldersThatCannotBeCheckedAreErrors) {
  CheckReport reports[kContainersPerSlot];
  // In use by an open slot: its lock is held.
  Open();
  // The open slot holds the folder's lock, so the check refuses it.
  EXPECT_NE(CheckSlotFolder(folder_.path(), reports), kVeskOk);
  Close();
  TempFolder empty;
  EXPECT_EQ(CheckSlotFolder(empty.path(), reports), kVeskCantOpenContainers);
  EXPECT_EQ(RunTool(empty.path()), 2);
  // A path that is not a folder is rejected before any copying starts.
  EXPECT_EQ(RunTool(empty.path() + "/missing"), 2);
}

}  // namespace
}  // namespace vesk::core
