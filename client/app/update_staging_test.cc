// Staging at start-up over a table of folder trees. F is a temporary folder
// (VESK_INSTALL_DIR); the updaters in it are shell programs that leave a
// mark, so the test sees which one was started.
#include "client/app/update_staging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing/temp_ipc_dir.h"
#include "update/testing/update_fixture.h"
#include "update/update_paths.h"

namespace vesk::client {
namespace {

using update::testing::MarkingProgram;
using update::testing::ReadFile;
using update::testing::ReadTree;
using update::testing::Tree;
using update::testing::WaitForLines;

// Which updater a case expects to have run: none, the one placed in F beforehand, or the one
// carried in the set.
enum class Updater { kNone, kOld, kNew };
// What a folder holds before a run. kBadSet writes a set and then overwrites one of its files so
// the check fails; kStale holds a file that belongs to no set.
enum class Folder { kMissing, kEmpty, kSet, kSetWithUpdater, kBadSet, kStale };

// One start-up scenario: the two folders' contents, whether an updater and a journal are in place,
// and the expected answer, started updater and rejection.
struct Case {
  const char* what;
  Folder update;
  Folder staged;
  bool old_updater_in_place;
  bool journal_left;
  bool expect_end;         // CheckStagedUpdate's answer
  Updater expect_started;  // which updater ran
  bool expect_rejected;
};

const Tree kSetFiles = {{"VeskClient", "new client"}, {"lib/libVeskCore.so", "new core"}};

class UpdateStagingTest : public ::testing::Test {
 protected:
  // dir_ is declared first, so it exists before install_ is taken from it. The environment
  // variable then points the client at that folder, and paths_ are derived from the same folder.
  UpdateStagingTest()
      : install_(dir_.Sub("F")),
        env_("VESK_INSTALL_DIR", install_.c_str()),
        paths_(update::UpdatePathsFor(install_, "")) {}

  // The text of a program that marks "new" in the started file; it is also compared against copied
  // file contents.
  std::string NewUpdater() const { return MarkingProgram(dir_.Sub("started"), "new"); }

  void Fill(const std::string& folder, Folder what) {
    switch (what) {
      case Folder::kMissing:
        break;
      case Folder::kEmpty:
        std::filesystem::create_directories(folder);
        break;
      case Folder::kSet:
        update::testing::WriteSet(folder, kSetFiles);
        break;
      case Folder::kSetWithUpdater: {
        Tree t = kSetFiles;
        t[update::kUpdaterProgramName] = NewUpdater();
        update::testing::WriteSet(folder, t);
        break;
      }
      case Folder::kBadSet:
        update::testing::WriteSet(folder, kSetFiles);
        update::testing::WriteFile(folder + "/VeskClient", "tampered");
        break;
      case Folder::kStale:
        update::testing::WriteTree(folder, {{"stale.txt", "from an earlier update"}});
        break;
    }
  }

  platform::testing::TempDir dir_;
  std::string install_;
  platform::testing::ScopedEnv env_;
  update::UpdatePaths paths_;
};

TEST_F(UpdateStagingTest, StartUpOverFolderTrees) {
  // In "updater in neither" the set checks out but there is no updater to start, so the answer is
  // false. In "journal left" the pending install wins, and the old updater starts even though the
  // update folder is empty.
  const Case cases[] = {
      {"update missing", Folder::kMissing, Folder::kMissing, true, false, false, Updater::kNone,
       false},
      {"update empty", Folder::kEmpty, Folder::kMissing, true, false, false, Updater::kNone, false},
      {"update empty, a set already staged", Folder::kEmpty, Folder::kSet, true, false, false,
       Updater::kNone, false},
      {"set without updater", Folder::kSet, Folder::kMissing, true, false, true, Updater::kOld,
       false},
      {"set with updater, stale staging", Folder::kSetWithUpdater, Folder::kStale, true, false,
       true, Updater::kNew, false},
      {"set with updater, none in place", Folder::kSetWithUpdater, Folder::kMissing, false, false,
       true, Updater::kNew, false},
      {"updater in neither", Folder::kSet, Folder::kMissing, false, false, false, Updater::kNone,
       false},
      {"bad set", Folder::kBadSet, Folder::kStale, true, false, false, Updater::kNone, true},
      {"journal left", Folder::kEmpty, Folder::kMissing, true, true, true, Updater::kOld, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh F and no mark, so files and marks of an earlier case cannot
    // leak into it.
    std::filesystem::remove_all(install_);
    std::filesystem::remove(dir_.Sub("started"));
    std::filesystem::create_directories(install_);
    Fill(paths_.update, c.update);
    Fill(paths_.staging, c.staged);
    // The old updater's text is made even when it is not placed, because the expectations compare
    // against it.
    const std::string old_updater = MarkingProgram(dir_.Sub("started"), "old");
    if (c.old_updater_in_place) {
      update::testing::WriteProgram(install_ + "/" + update::kUpdaterProgramName, old_updater);
    }
    if (c.journal_left) update::testing::WriteFile(paths_.journal, "an install's journal");
    // Snapshots taken before the call, to compare where the files end up.
    const Tree update_before = ReadTree(paths_.update);
    const Tree staged_before = ReadTree(paths_.staging);

    EXPECT_EQ(CheckStagedUpdate(), c.expect_end);

    // The update folder exists afterwards and what it held is staged.
    EXPECT_TRUE(std::filesystem::is_directory(paths_.update));
    // The update folder is emptied in every case, even when its contents are rejected.
    EXPECT_TRUE(ReadTree(paths_.update).empty());
    if (c.expect_rejected) {
      // Rejected holds exactly what the update folder held, and nothing stays staged.
      EXPECT_EQ(ReadTree(paths_.rejected), update_before);
      EXPECT_TRUE(ReadTree(paths_.staging).empty());
    } else if (!update_before.empty()) {
      // Staging is replaced by the update folder's contents; the kStale file is gone.
      EXPECT_EQ(ReadTree(paths_.staging), update_before);  // stale files gone
    } else {
      // With nothing new, staging keeps what it held, as in the row where a set already staged is
      // neither checked nor started.
      EXPECT_EQ(ReadTree(paths_.staging), staged_before);
    }
    // The updater next to the client: the set's when it had one, copied.
    const std::string in_place = ReadFile(install_ + "/" + update::kUpdaterProgramName);
    // The set's updater is copied into place, and staging keeps its own copy.
    if (c.update == Folder::kSetWithUpdater) {
      EXPECT_EQ(in_place, NewUpdater());
      EXPECT_EQ(ReadFile(paths_.staging + "/" + update::kUpdaterProgramName), NewUpdater());
    } else {
      // Otherwise the updater in place stays the old one, or there is none.
      EXPECT_EQ(in_place, c.old_updater_in_place ? old_updater : "");
    }
    switch (c.expect_started) {
      case Updater::kNone:
        // The updater is not waited for, so started cases poll the mark with WaitForLines.
        EXPECT_EQ(ReadFile(dir_.Sub("started")), "");
        break;
      case Updater::kOld:
        EXPECT_EQ(WaitForLines(dir_.Sub("started"), 1), "old\n");
        break;
      case Updater::kNew:
        EXPECT_EQ(WaitForLines(dir_.Sub("started"), 1), "new\n");
        break;
    }
  }
}

// The updater is rewritten after the set's list was made, so its digest no longer matches.
TEST_F(UpdateStagingTest, UpdaterIsOnlyCopiedOutOfACheckedSet) {
  Fill(paths_.staging, Folder::kSetWithUpdater);
  // The updater is changed after the list was made.
  update::testing::WriteFile(paths_.staging + "/" + update::kUpdaterProgramName, "#!/bin/sh\n");
  EXPECT_FALSE(MoveUpdater());
  EXPECT_FALSE(std::filesystem::exists(install_ + "/" + update::kUpdaterProgramName));
  // The whole set, updater included, is moved to rejected.
  EXPECT_EQ(ReadTree(paths_.rejected).count(update::kUpdaterProgramName), 1u);
}

TEST_F(UpdateStagingTest, UpdateCommandWithoutACheckedSetKeepsTheClientRunning) {
  // With a set that checks out the command would end the client; without
  // one it returns and nothing is started.
  update::testing::WriteProgram(install_ + "/" + update::kUpdaterProgramName,
                                MarkingProgram(dir_.Sub("started"), "old"));
  // kMissing runs first, then kBadSet; the rejected check after the loop comes from the kBadSet
  // run.
  for (Folder update : {Folder::kMissing, Folder::kBadSet}) {
    Fill(paths_.update, update);
    OnCmdUpdateClient();
    // Both runs leave the update and staging folders empty and start no updater.
    EXPECT_TRUE(ReadTree(paths_.update).empty());
    EXPECT_TRUE(ReadTree(paths_.staging).empty());
    EXPECT_EQ(ReadFile(dir_.Sub("started")), "");
  }
  EXPECT_EQ(ReadTree(paths_.rejected).count("VeskClient"), 1u);
}

}  // namespace
}  // namespace vesk::client
