/*
 * Tests InstallSet and RecoverInstall on a temporary tree. The tree has an install folder with
 * three old files, a driver folder with the old driver, and a staged set that replaces two files,
 * adds one and brings a new driver. Each test checks the program files, the driver folder, the
 * staging folder and any leftovers. Failures are forced by putting a folder where a target must
 * go, either before the install or from the step hook right after the commit. Crashes are made by
 * a forked child that exits inside the hook, after which the parent runs recovery.
 */
#include "update/install.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/temp_ipc_dir.h"
#include "update/folder_ops.h"
#include "update/testing/update_fixture.h"

namespace vesk::update {
namespace {

using testing::ReadTree;
using testing::Tree;
using testing::WriteSet;
using testing::WriteTree;

// The driver is not in the old install folder, so its install-folder entry is new, while its
// driver-folder entry replaces a file.
const Tree kOld = {{"VeskClient", "old client"},
                   {"lib/libVeskCore.so", "old core"},
                   {"VeskSlEx.dll", "old shell extension"}};
// Replaces two files, adds one in a new folder, leaves one alone.
const Tree kSet = {{"VeskClient", "new client"},
                   {"lib/libVeskCore.so", "new core, longer than the old one"},
                   {"share/new.txt", "new file"},
                   {"VeskFsd.sys", "new driver"}};

// Where a key appears in both trees, the value from `over` wins.
Tree Merged(const Tree& base, const Tree& over) {
  Tree t = base;
  for (const auto& [k, v] : over) t[k] = v;
  return t;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = UpdatePathsFor(dir_.Sub("F"), dir_.Sub("drivers"));
    WriteTree(paths_.install, kOld);
    WriteTree(paths_.driver_dir, {{"VeskFsd.sys", "old driver"}});
    WriteSet(paths_.staging, kSet);
  }

  std::vector<SetFile> Checked() {
    std::vector<SetFile> files;
    // EXPECT rather than ASSERT, so a bad set fails the test while the list is still returned.
    EXPECT_EQ(VerifyUpdateSet(paths_.staging, &files), SetCheck::kOk);
    return files;
  }

  // The program files alone (the update machinery's folder left out).
  Tree Programs() {
    Tree t = ReadTree(paths_.install);
    std::erase_if(t, [](const auto& kv) { return kv.first.starts_with("local/"); });
    return t;
  }

  Tree NewPrograms() {
    Tree t = Merged(kOld, kSet);
    return t;
  }

  bool NoLeftovers() {
    // The whole temporary folder is walked, covering the install, driver and staging folders.
    for (const auto& [path, contents] : ReadTree(dir_.path())) {
      if (path.ends_with(kNewFileSuffix) || path.find("install.journal") != std::string::npos ||
          path.find("local/rollback") != std::string::npos) {
        ADD_FAILURE() << "left over: " << path;
        return false;
      }
    }
    return true;
  }

  bool FolderIsEmptyForTest() { return FolderIsEmpty(paths_.staging); }

  platform::testing::TempDir dir_;
  UpdatePaths paths_;
};

TEST_F(InstallTest, InstallsTheSetAndEmptiesTheStaging) {
  bool restart = false;
  ASSERT_EQ(InstallSet(paths_, paths_.staging, Checked(), &restart), kVeskOk);
  EXPECT_EQ(Programs(), NewPrograms());
  EXPECT_EQ(ReadTree(paths_.driver_dir), (Tree{{"VeskFsd.sys", "new driver"}}));
  EXPECT_TRUE(restart);  // the driver changed
  EXPECT_TRUE(FolderIsEmptyForTest());
  EXPECT_TRUE(NoLeftovers());
  EXPECT_FALSE(InstallPending(paths_));
}

TEST_F(InstallTest, RestartOnlyForTheDriverOrTheShellExtension) {
  struct Case {
    Tree set;
    bool restart;
  };
  const Case cases[] = {
      {{{"VeskClient", "c2"}}, false},
      {{{"VeskSlEx.dll", "new shell extension"}}, true},
      {{{"sub/VeskSlEx.dll", "not the shell extension"}}, false},
  };
  for (const Case& c : cases) {
    // Installs build on one another; only the staging folder is reset between cases.
    std::filesystem::remove_all(paths_.staging);
    WriteSet(paths_.staging, c.set);
    // restart starts out opposite to the expected value, so the check proves InstallSet wrote it.
    bool restart = !c.restart;
    ASSERT_EQ(InstallSet(paths_, paths_.staging, Checked(), &restart), kVeskOk);
    EXPECT_EQ(restart, c.restart);
    for (const auto& [path, contents] : c.set) {
      EXPECT_EQ(testing::ReadFile(paths_.install + "/" + path), contents);
    }
  }
}

TEST_F(InstallTest, FailedPrepareChangesNothing) {
  // A folder where a file of the set must go: the install cannot happen.
  std::filesystem::create_directories(paths_.install + "/share/new.txt/inside");
  const Tree before = ReadTree(dir_.path());
  bool restart = false;
  EXPECT_EQ(InstallSet(paths_, paths_.staging, Checked(), &restart), kVeskError);
  // The whole tree is compared, so the new file and the journal must have been removed as well.
  EXPECT_EQ(ReadTree(dir_.path()), before);
  EXPECT_FALSE(InstallPending(paths_));
}

// A failure while replacing: the files already replaced are put back.
void BlockThirdTarget(const char* step, size_t) {
  // The hook acts only at the commit, before any rename, so earlier targets get replaced and the
  // rename onto this folder then fails.
  if (std::strcmp(step, "committed") != 0) return;
  // A plain function pointer carries no context, so the folder is passed through the environment.
  const char* folder = getenv("VESK_TEST_BLOCK");
  std::filesystem::create_directories(std::string(folder) + "/inside");
}

TEST_F(InstallTest, FailedReplaceRollsBack) {
  // The targets in list order: VeskClient, VeskFsd.sys (twice), lib/...,
  // share/new.txt; the new file is blocked by a folder made after commit.
  platform::testing::ScopedEnv block("VESK_TEST_BLOCK",
                                     (paths_.install + "/share/new.txt").c_str());
  SetInstallStepHookForTesting(&BlockThirdTarget);
  bool restart = false;
  EXPECT_EQ(InstallSet(paths_, paths_.staging, Checked(), &restart), kVeskError);
  // The hook is global, so it is cleared before other tests run in this process.
  SetInstallStepHookForTesting(nullptr);
  Tree programs = Programs();
  // The client and core came back from their backups, and the driver, which was new in the install
  // folder, was removed.
  EXPECT_EQ(programs, kOld);
  EXPECT_EQ(ReadTree(paths_.driver_dir), (Tree{{"VeskFsd.sys", "old driver"}}));
  EXPECT_TRUE(NoLeftovers());
  EXPECT_FALSE(InstallPending(paths_));
  // The set is put aside, not offered again.
  EXPECT_TRUE(FolderIsEmptyForTest());
  // RejectSet moved the set out of the staging folder into the rejected folder.
  EXPECT_EQ(ReadTree(paths_.rejected).count("VeskClient"), 1u);
}

// A process that dies after a given step of the install.
struct CrashPoint {
  const char* step;
  size_t index;
};
// Global because the hook takes no context; it is set before the fork, so the child has it too.
CrashPoint g_crash_at;

void DieAtCrashPoint(const char* step, size_t index) {
  // _exit skips destructors and buffered output, like a crash; exit status 0 signals that the
  // crash point was reached.
  if (std::strcmp(step, g_crash_at.step) == 0 && index == g_crash_at.index) _exit(0);
}

TEST_F(InstallTest, EndingAfterAnyStepLeavesOldOrNewOnceRecovered) {
  const size_t targets = 5;  // four files, the driver twice
  std::vector<CrashPoint> points;
  // There are 11 points in all: five "prepared", one "committed" and five "applied".
  for (size_t i = 0; i < targets; ++i) points.push_back({"prepared", i});
  points.push_back({"committed", 0});
  for (size_t i = 0; i < targets; ++i) points.push_back({"applied", i});
  for (const CrashPoint& point : points) {
    SCOPED_TRACE(std::string(point.step) + " " + std::to_string(point.index));
    // The install and driver folders are rebuilt from scratch for each point.
    std::filesystem::remove_all(dir_.path() + "/F");
    std::filesystem::remove_all(paths_.driver_dir);
    SetUp();
    const std::vector<SetFile> files = Checked();
    g_crash_at = point;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SetInstallStepHookForTesting(&DieAtCrashPoint);
      bool restart;
      // The child dies at the crash point, before the install answers.
      [[maybe_unused]] const ResultCode rc = InstallSet(paths_, paths_.staging, files, &restart);
      // Status 1 makes the parent's check fail.
      _exit(1);  // the crash point was never reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Each point comes after the first journal write, so a journal is always left behind.
    ASSERT_TRUE(InstallPending(paths_));

    bool installed = false, restart = false;
    ASSERT_EQ(RecoverInstall(paths_, &installed, &restart), kVeskOk);
    EXPECT_FALSE(InstallPending(paths_));
    EXPECT_TRUE(NoLeftovers());
    // Every point other than "prepared" comes after the commit, so recovery applies the set.
    const bool committed = std::strcmp(point.step, "prepared") != 0;
    EXPECT_EQ(installed, committed);
    // The set carries the driver, so a restart follows whenever it was applied.
    EXPECT_EQ(restart, committed);
    EXPECT_EQ(Programs(), committed ? NewPrograms() : kOld);
    EXPECT_EQ(ReadTree(paths_.driver_dir),
              (Tree{{"VeskFsd.sys", committed ? "new driver" : "old driver"}}));
    // An undone install leaves the set staged for the next run.
    EXPECT_EQ(FolderIsEmptyForTest(), committed);
  }
}

TEST_F(InstallTest, DamagedJournalIsSetAside) {
  std::filesystem::create_directories(paths_.local);
  // The last line has no newline, so ReadJournal treats the journal as damaged.
  testing::WriteFile(paths_.journal, "vesk-install-journal 1\nstate commit\nset /x\nfile 1 /etc/");
  // Both start out true, so the test sees RecoverInstall clear them.
  bool installed = true, restart = true;
  EXPECT_EQ(RecoverInstall(paths_, &installed, &restart), kVeskError);
  EXPECT_FALSE(installed);
  EXPECT_FALSE(InstallPending(paths_));
  EXPECT_TRUE(std::filesystem::exists(paths_.rejected + "/install.journal"));
  EXPECT_EQ(Programs(), kOld);
}

}  // namespace
}  // namespace vesk::update
