/*
 * Tests the application rules at three levels: name rules on hand-made callers, rules that need a
 * tree volume (black lists, cache-folder moves and kept copies), and identification of real helper
 * processes. The volume fixture records this process as the client and publishes the drive under
 * group 4242, which the black-list messages address. The process fixture starts helpers from a
 * temporary folder and resets the GUI process id afterwards, because the client state is shared by
 * every test.
 */
#include "client/volume/app_rules.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "client/common/sync_flags.h"
#include "client/volume/app_rule_tables.h"
#include "client/volume/caller_helper.h"
#include "client/volume/tree_test_support.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

using core::testing::Value;

// The id and group are both fixed at 1, so the name alone drives the name-based rules tested with
// this helper.
CallerProcess Named(std::u16string name) {
  CallerProcess caller;
  caller.id = 1;
  caller.group = 1;
  caller.name = std::move(name);
  return caller;
}

TEST(AppRulesTest, TemporaryFilesByProgram) {
  struct Case {
    std::u16string program;
    std::u16string file;
    bool temporary;
  };
  // 130 'a's plus ".tmp" holds no dot once it is cut to 127 units, so its ".tmp" is never seen.
  const std::u16string long_name = std::u16string(130, u'a') + u".tmp";
  const Case cases[] = {
      {u"WINWORD.EXE", u"~$report.docx", true},
      {u"winword.exe", u"draft.TMP", true},
      {u"winword.exe", u"noextension", false},
      {u"excel.exe", u"noextension", true},
      {u"excel.exe", u"~$book.xlsx", true},
      {u"powerpnt.exe", u"slides.pptx", false},
      {u"msaccess.exe", u"db.ldb", true},
      {u"msaccess.exe", u"db.tmp", false},
      {u"myword.exe", u"x.tmp", true},
      {u"acad.exe", u"ATMP1234.dwg", true},
      {u"acad.exe", u"plan.dwl2", true},
      {u"acad.exe", u"plan.bak", true},
      {u"acad.exe", u"plan.dwg", false},
      {u"photoshop.exe", u"p.tmp", true},
      {u"explorer.exe", u"x.tmp", false},
      {u"notepad.exe", u"x.tmp", false},
      {u"", u"x.tmp", false},              // name unreadable
      {u"winword.exe", long_name, false},  // the extension lies past 127 units
  };
  // The failure text narrows each UTF-16 unit to a char, which is enough for the ASCII names used
  // here.
  for (const Case& c : cases) {
    EXPECT_EQ(IsTempFileOfProgram(Named(c.program), c.file), c.temporary)
        << std::string(c.program.begin(), c.program.end()) << " "
        << std::string(c.file.begin(), c.file.end());
  }
}

TEST(AppRulesTest, RolesByName) {
  EXPECT_TRUE(IsExplorerProcess(Named(u"Explorer.EXE")));
  EXPECT_TRUE(IsCmdProcess(Named(u"CMD.exe")));
  EXPECT_TRUE(IsVeskCmdProcess(Named(u"veskcmd.exe")));
  EXPECT_TRUE(IsAlwaysRefusedProcess(Named(u"360RP.EXE")));
  EXPECT_FALSE(IsExplorerProcess(Named(u"")));
  // No reader names are set by default, so this name fails before the list is set and passes
  // after. The list is cleared again afterwards because it is process-wide.
  EXPECT_FALSE(IsReaderProcess(Named(u"reader.exe")));
  SetReaderProgramNames({u"reader.exe"});
  EXPECT_TRUE(IsReaderProcess(Named(u"READER.exe")));
  EXPECT_FALSE(IsReaderProcess(Named(u"")));
  SetReaderProgramNames({});
}

class AppRulesVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(volume_.ok());
    context_ = GetDriveContext(volume_.drive());
    GetClientState()->process_id = static_cast<uint32_t>(getpid());
    // The drive is published under group 4242 so that SendBlackList's messages reach it.
    PublishDriveContext(context_, 4242);
  }
  void TearDown() override {
    context_->gate.CloseAndDrain();
    // The group and the black list are cleared so that no later test sees this drive addressed or
    // its list still set.
    context_->GroupID.store(0);
    MutexLock guard(context_->black_list_lock);
    context_->black_list.clear();
  }
  // Names are the prefix, the index and ".exe"; for example "Prog0.exe" to "Prog69.exe" when 70
  // are sent.
  void SendBlackList(int count, const std::string& prefix) {
    ProcBlackList message;
    message.mutable_cmdhead()->set_groupid(4242);
    for (int i = 0; i < count; ++i) {
      message.add_procs()->set_procname(prefix + std::to_string(i) + ".exe");
    }
    OnCmdProcBlackList(message);
  }
  bool Listed(std::u16string name) {
    return IsProcessBlackListed(Named(std::move(name)), volume_.drive());
  }

  testing::TreeVolume volume_{11};
  DriveContext* context_ = nullptr;
};

TEST_F(AppRulesVolumeTest, BlackListKeeps64AndIsReplacedWhole) {
  // Of the 70 names sent, only the first 64 are kept, so Prog63 is listed and Prog64 is not,
  // whatever the case of the letters.
  SendBlackList(70, "Prog");
  EXPECT_TRUE(Listed(u"prog0.exe"));
  EXPECT_TRUE(Listed(u"PROG63.EXE"));
  EXPECT_FALSE(Listed(u"prog64.exe"));
  EXPECT_FALSE(Listed(u""));
  // Each message replaces the list whole, and an empty message empties it.
  SendBlackList(2, "other");
  EXPECT_FALSE(Listed(u"prog0.exe"));
  EXPECT_TRUE(Listed(u"other1.exe"));
  SendBlackList(0, "none");
  EXPECT_FALSE(Listed(u"other1.exe"));
  // A group no drive holds changes nothing.
  ProcBlackList stray;
  stray.mutable_cmdhead()->set_groupid(1);
  stray.add_procs()->set_procname("x.exe");
  OnCmdProcBlackList(stray);
  EXPECT_FALSE(Listed(u"x.exe"));
}

TEST_F(AppRulesVolumeTest, CacheFolderMoves) {
  // The tree puts "a" and f.txt under .dropbox.cache, x and y under .KLIVE, and "out" directly
  // under the root.
  Mcb* dropbox = volume_.Create(volume_.root(), u".dropbox.cache", true);
  Mcb* inside = volume_.Create(dropbox, u"a", true);
  Mcb* outside = volume_.Create(volume_.root(), u"out", true);
  Mcb* klive = volume_.Create(volume_.root(), u".KLIVE", true);
  Mcb* x = volume_.Create(klive, u"x", true);
  Mcb* y = volume_.Create(klive, u"y", true);
  Mcb* file = volume_.Create(inside, u"f.txt", false);
  const int32_t d = volume_.drive();
  EXPECT_TRUE(IsUnderCacheFolder(d, file->inode_number));
  EXPECT_FALSE(IsUnderCacheFolder(d, outside->inode_number));
  // An inode number that was never created does not load, so it lies under no cache folder.
  EXPECT_FALSE(IsUnderCacheFolder(d, 0xFFFFFF00u));
  EXPECT_TRUE(IsMoveOutOfCacheFolder(d, inside->inode_number, outside->inode_number));
  EXPECT_FALSE(IsMoveIntoCacheFolder(d, inside->inode_number, outside->inode_number));
  EXPECT_TRUE(IsMoveIntoCacheFolder(d, outside->inode_number, inside->inode_number));
  // x and y share the same cache folder, so the destination still lies under it and the move is
  // neither out nor into.
  EXPECT_FALSE(IsMoveOutOfCacheFolder(d, x->inode_number, y->inode_number));
  EXPECT_FALSE(IsMoveIntoCacheFolder(d, x->inode_number, y->inode_number));
  // From one tool's cache folder into another's: out of the first.
  EXPECT_TRUE(IsMoveOutOfCacheFolder(d, inside->inode_number, x->inode_number));
}

TEST_F(AppRulesVolumeTest, KeepDeletedCopy) {
  // The file has size 5000 and file id 321; master_size is set to 4096 so that a build from the
  // size before the last resize would show as 4096.
  Mcb* file = volume_.Create(volume_.root(), u"doc.txt", false, 5000, 321);
  file->record->master_size = 4096;
  const uint32_t diff = veskCreateInode(volume_.drive(), kDiffContainer, 0);
  ASSERT_NE(diff, core::kNoInode);
  file->record->diff_inode = diff;
  std::vector<uint64_t> built;
  // Each builder records the size it was asked for and answers with the given code, so the test
  // sees whether a build ran and with what size.
  auto build = [&](ResultCode answer) {
    return [&built, answer](int32_t, const core::InodeRecord*, uint64_t size) {
      built.push_back(size);
      return answer;
    };
  };
  CallerProcess other = Named(u"word.exe");
  // A failed build keeps nothing. The copy is built from the file as it is,
  // never from its size before the last resize.
  EXPECT_EQ(KeepDeletedCopy(volume_.drive(), other, file, build(kVeskError)), 0);
  EXPECT_EQ(built, std::vector<uint64_t>{5000});
  EXPECT_EQ(Value(file->record->size), 5000u);
  // The exempt programs and the client itself keep nothing and build nothing.
  CallerProcess self;
  // self has an empty name and is exempt only because its group equals this process's id.
  self.group = static_cast<uint32_t>(getpid());
  for (const CallerProcess& exempt :
       {Named(u"explorer.exe"), Named(u"cmd.exe"), Named(u"VESKCMD.EXE"), self}) {
    EXPECT_EQ(KeepDeletedCopy(volume_.drive(), exempt, file, build(kVeskOk)), 0);
  }
  // There is still only one build, because the exempt callers returned before building.
  EXPECT_EQ(built.size(), 1u);
  EXPECT_EQ(KeepDeletedCopy(volume_.drive(), other, file, build(kVeskOk)), 1);
  EXPECT_EQ(Value(file->record->size), 5000u);
  core::InodeRecord* d = nullptr;
  ASSERT_EQ(veskLoadInode(volume_.drive(), kDiffContainer, diff, &d), kVeskOk);
  // The diff now carries the file's 16-byte guid, file id 321, no master, and both sync flags.
  EXPECT_EQ(std::memcmp(d->guid, file->record->guid, 16), 0);
  EXPECT_EQ(Value(d->file_id), 321u);
  EXPECT_EQ(Value(d->master_inode), 0u);
  EXPECT_EQ(Value(d->sync_flags) & (kSyncMarkedForDeletion | kSyncNeverSent),
            kSyncMarkedForDeletion | kSyncNeverSent);
  EXPECT_EQ(veskUnloadInode(volume_.drive(), kDiffContainer, diff), kVeskOk);
}

class AppRulesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateVolumeTable(), kVeskOk);
    GetClientState()->process_id = static_cast<uint32_t>(getpid());
  }
  void TearDown() override { GetClientState()->gui_process_id = 0; }
  core::testing::TempFolder folder_;
};

TEST_F(AppRulesProcessTest, ProgramsKnownByTheirExecutableNameFromAnyThread) {
  testing::CallerHelper word(folder_.path(), "WINWORD.EXE");
  testing::CallerHelper long_name(folder_.path(), "abcdefghijklmnop.exe");  // 20 characters
  ASSERT_TRUE(word.ok() && long_name.ok());
  // A second thread of the helper is identified, so the group must come from the thread's entry
  // rather than from the id itself.
  const CallerProcess caller = IdentifyCaller(word.second_thread());
  EXPECT_EQ(caller.name, u"WINWORD.EXE");
  EXPECT_EQ(caller.group, word.pid());
  EXPECT_TRUE(IsTempFileOfProgram(caller, u"~$letter.doc"));
  EXPECT_FALSE(IsClientProcess(caller));
  EXPECT_TRUE(IsProcessNamed(IdentifyCaller(long_name.second_thread()), u"ABCDEFGHIJKLMNOP.exe"));
  // A process that is gone has no name and matches nothing.
  const CallerProcess gone = IdentifyCaller(0x7FFFFFF0u);
  EXPECT_TRUE(gone.name.empty());
  EXPECT_FALSE(IsClientProcess(gone));
}

TEST_F(AppRulesProcessTest, NamesFromAnotherSourceWhenOneIsSet) {
  SetProcessNameSource([](uint32_t id) { return id == 77 ? std::u16string(u"excel.exe") : u""; });
  EXPECT_TRUE(IsTempFileOfProgram(IdentifyCaller(77), u"noextension"));
  // The source answers an empty name for every id but 77, and that empty name is taken as it is.
  EXPECT_TRUE(IdentifyCaller(78).name.empty());
  SetProcessNameSource(nullptr);
  // With the source cleared, this process's name comes from /proc again.
  EXPECT_FALSE(IdentifyCaller(static_cast<uint32_t>(getpid())).name.empty());
}

TEST_F(AppRulesProcessTest, ClientAndGuiProgramKnownByProcessId) {
  CallerProcess from_thread;
  // A thread other than the main one still resolves to this process's group, so it counts as the
  // client.
  std::thread([&] {
    from_thread = IdentifyCaller(static_cast<uint32_t>(::syscall(SYS_gettid)));
  }).join();
  EXPECT_TRUE(IsClientProcess(from_thread));

  testing::CallerHelper gui(folder_.path(), "VeskClientGUI");
  core::testing::TempFolder elsewhere;
  // A copy with the same executable name runs from another folder.
  testing::CallerHelper copy(elsewhere.path(), "VeskClientGUI");
  ASSERT_TRUE(gui.ok() && copy.ok());
  EXPECT_FALSE(IsGuiProcess(IdentifyCaller(gui.second_thread())));  // not started by the client
  GetClientState()->gui_process_id = gui.pid();
  EXPECT_TRUE(IsGuiProcess(IdentifyCaller(gui.second_thread())));
  EXPECT_TRUE(IsGuiProcess(IdentifyCaller(gui.pid())));
  // The GUI is known by process id, so the copy with the same name is not the GUI.
  EXPECT_FALSE(IsGuiProcess(IdentifyCaller(copy.second_thread())));
}

}  // namespace
}  // namespace vesk::client
