#include "client/sync/remote/remote_namespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client/common/server_flags.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/diff/conflict_copy.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/diff/diff_test_support.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/local_create.h"
#include "client/sync/queue/queue_processor.h"
#include "client/sync/remote/remote_test_support.h"
#include "client/volume/diff_inode.h"
#include "client/volume/drive_subtree.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/namespace_ops.h"
#include "platform/text.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

using testing::Guid32Of;
using testing::kOwnClientUuid;
using testing::RemoteTest;
using testing::ScriptedServer;

constexpr char kFileUuid[] = "0a0b0c0d-0000-4000-8000-000000000001";
// The test clock's local time (UTC): 14 November, 22:13:20.000.
constexpr char16_t kStamp[] = u"-1114-22.13.20.000";

VeskCmdCreateFile ParseCreate(const std::string& bytes) {
  VeskCmdCreateFile message;
  EXPECT_EQ(ParseMessage(bytes.data(), bytes.size(), &message), kVeskOk);
  return message;
}

class RemoteNamespaceTest : public RemoteTest {
 protected:
  MsgCreateFileArgs Create(std::u16string_view name, int64_t file_id, int64_t size = 0,
                           bool directory = false) {
    MsgCreateFileArgs args;
    args.head = Head(file_id, kFileUuid);
    args.parent_id = 500;
    args.file_name = name;
    args.fs_flags = directory ? core::kAttributeDirectory : 0x20;
    args.vesk_flags = kServerLocalOnlyChildren;
    args.file_size = size;
    args.version = 3;
    return args;
  }
  MsgRenameFileArgs Rename(int64_t file_id, std::u16string_view name, int64_t parent_id = 500) {
    MsgRenameFileArgs args;
    args.head = Head(file_id);
    args.new_name = name;
    args.parent_id = parent_id;
    return args;
  }
  Mcb* NodeOf(int64_t file_id) {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive(), 0));
    return FindMcbByFileId(drive(), 0, static_cast<uint64_t>(file_id));
  }
};

TEST_F(RemoteNamespaceTest, NotificationsThatMakeNoWork) {
  struct Case {
    const char* what;
    void (*edit)(MsgCreateFileArgs*);
  };
  const Case cases[] = {
      {"own client", [](MsgCreateFileArgs* a) { a->head.client_uuid = kOwnClientUuid; }},
      {"unknown group", [](MsgCreateFileArgs* a) { a->head.group_id = 12345; }},
      {"group 0", [](MsgCreateFileArgs* a) { a->head.group_id = 0; }},
      {"FileID 0", [](MsgCreateFileArgs* a) { a->head.file_id = 0; }},
      {"ParentID 0", [](MsgCreateFileArgs* a) { a->parent_id = 0; }},
      {"container 2", [](MsgCreateFileArgs* a) { a->head.container_id = 2; }},
      {"empty name", [](MsgCreateFileArgs* a) { a->file_name = u""; }},
      {"dot dot", [](MsgCreateFileArgs* a) { a->file_name = u".."; }},
      {"slash", [](MsgCreateFileArgs* a) { a->file_name = u"a/b"; }},
      {"backslash", [](MsgCreateFileArgs* a) { a->file_name = u"..\\x"; }},
      {"colon", [](MsgCreateFileArgs* a) { a->file_name = u"a:b"; }},
      {"NUL", [](MsgCreateFileArgs* a) { a->file_name = std::u16string(u"a\0b", 3); }},
      {"253 units", [](MsgCreateFileArgs* a) { a->file_name = std::u16string(253, u'n'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MsgCreateFileArgs args = Create(u"new.txt", 600);
    c.edit(&args);
    OnMsgCreateFile(args);
    EXPECT_EQ(RunAfter(1000), 0);
    EXPECT_EQ(folder_->first_child, nullptr);
  }
  // The same checks hold for deletes and renames.
  GuiMsgHead own = Head(500);
  own.client_uuid = kOwnClientUuid;
  OnMsgDeleteFile(own);
  OnMsgDeleteFile(Head(0));
  OnMsgRenameFile(Rename(500, u"a\\b"));
  OnMsgRenameFile(Rename(500, u"ok", 0));
  EXPECT_EQ(RunAfter(1000), 0);

  OnMsgCreateFile(Create(u"new.txt", 600));
  EXPECT_EQ(RunDue(), 1);
  EXPECT_NE(Child(folder_, u"new.txt"), nullptr);
}

TEST_F(RemoteNamespaceTest, CreateMakesTheFileWithItsSyncFlagsAndTellsTheShell) {
  OnMsgCreateFile(Create(u"empty.txt", 601, 0));
  OnMsgCreateFile(Create(u"data.bin", 602, 9000));
  OnMsgCreateFile(Create(u"sub", 603, 0, true));
  EXPECT_EQ(RunDue(), 3);
  Mcb* empty = Child(folder_, u"empty.txt");
  Mcb* data = Child(folder_, u"data.bin");
  Mcb* sub = Child(folder_, u"sub");
  ASSERT_TRUE(empty && data && sub);
  EXPECT_EQ(empty->record->sync_flags & (kSyncNewerOnServer | kSyncNoDiffInode),
            kSyncNewerOnServer);
  EXPECT_EQ(data->record->sync_flags & (kSyncNewerOnServer | kSyncNoDiffInode), kSyncNoDiffInode);
  EXPECT_EQ(sub->record->sync_flags & (kSyncNewerOnServer | kSyncNoDiffInode), 0u);
  EXPECT_EQ(uint64_t{data->record->file_id}, 602u);
  EXPECT_EQ(uint64_t{data->record->size}, 9000u);
  EXPECT_EQ(data->record->server_flags & kServerLocalOnlyChildren, kServerLocalOnlyChildren);
  EXPECT_EQ(uint32_t{data->record->version}, 3u);
  const auto seen = notices_.Notices();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].event, platform::kShcneCreate);
  EXPECT_EQ(seen[0].path1, u"J:\\d\\empty.txt");
  EXPECT_EQ(seen[2].event, platform::kShcneMkdir);
}

// A create notice whose folder is not here waits for it: a tree merge may
// bring the folder back (we had deleted it while another device moved it
// away), and made from an answer read earlier, without the new item.
TEST_F(RemoteNamespaceTest, ACreateWaitsForItsFolderWithinItsBound) {
  int refreshes = 0;
  v().SetHooks([&refreshes](QueueHooks* hooks) {
    AddRemoteQueueHooks(hooks);
    hooks->request_tree_refresh = [&refreshes](int32_t, uint32_t) { ++refreshes; };
  });
  MsgCreateFileArgs args = Create(u"inner.txt", 651, 10);
  args.parent_id = 650;
  OnMsgCreateFile(args);
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(NodeOf(651), nullptr);
  Mcb* back = v().Create(folder_, u"back", true, 650);  // as the merge makes it
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(RunAfter(kRemoteRetryDelayMs), 1);
  EXPECT_EQ(Child(back, u"inner.txt"), NodeOf(651));
  EXPECT_NE(NodeOf(651), nullptr);

  // A folder that never comes: the notice ends after its bound.
  args = Create(u"lost.txt", 653, 10);
  args.parent_id = 652;
  OnMsgCreateFile(args);
  const int before = refreshes;
  uint32_t runs = RunDue();
  while (RunAfter(kRemoteRetryDelayMs) == 1) ++runs;
  EXPECT_EQ(runs, kRemoteCreateAttempts);
  EXPECT_EQ(NodeOf(653), nullptr);
  EXPECT_EQ(refreshes, before + 1)
      << "given up, the item is left to a refresh, which must be asked";
}

TEST_F(RemoteNamespaceTest, CreateOfAFileAlreadyThereChangesNothing) {
  OnMsgCreateFile(Create(u"same.txt", 604));
  EXPECT_EQ(RunDue(), 1);
  const size_t before = notices_.Notices().size();
  OnMsgCreateFile(Create(u"SAME.txt", 604));
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(notices_.Notices().size(), before);
  int children = 0;
  for (Mcb* c = folder_->first_child; c != nullptr; c = c->next_sibling) ++children;
  EXPECT_EQ(children, 1);
}

TEST_F(RemoteNamespaceTest, ATakenNameGivesTheServersFileAConflictName) {
  const std::u16string long_base(246, u'L');  // 250 units with ".txt"
  struct Case {
    std::u16string name;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {u"report.txt", std::u16string(u"report") + kStamp + u".txt"},
      {u"readme", std::u16string(u"readme") + kStamp},
      {long_base + u".txt", long_base.substr(0, 252 - 18 - 4) + kStamp + u".txt"},
  };
  int64_t id = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.begin() + std::min<size_t>(c.name.size(), 12)));
    ASSERT_NE(v().Create(folder_, c.name), nullptr);  // a local file of that name
    OnMsgCreateFile(Create(c.name, ++id));
    EXPECT_EQ(RunDue(), 1);
    Mcb* made = Child(folder_, c.expected);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(uint64_t{made->record->file_id}, static_cast<uint64_t>(id));
    EXPECT_LE(made->name.size(), 252u);
  }
  // The conflict name is taken too: a counter keeps the server's file.
  const std::u16string taken = std::u16string(u"report") + kStamp + u".txt";
  OnMsgCreateFile(Create(u"report.txt", 800));
  EXPECT_EQ(RunDue(), 1);
  Mcb* counted = Child(folder_, std::u16string(u"report") + kStamp + u"-2.txt");
  ASSERT_NE(counted, nullptr);
  EXPECT_EQ(uint64_t{counted->record->file_id}, 800u);
  EXPECT_NE(Child(folder_, taken), nullptr);
}

// The same name made here and on another device at about the same time:
// the server took the other device's item first, so the create of ours,
// queued or still to come at its close, would be refused for the name. Its
// item gives the name up at once and becomes a conflict copy, so that both
// drives hold the server's item under the name. One that stays local keeps
// its name: the server's item takes a conflict name.
TEST_F(RemoteNamespaceTest, AServerItemTakesTheNameFromAnItemNotSentYet) {
  struct Case {
    const char* what;
    uint64_t file_id;
    uint32_t sync_flags;
    bool gives_way;
  };
  const Case cases[] = {
      {"made here, its create queued", 0, kSyncNotOnServer | kSyncCreateQueued, true},
      {"made here, still open", 0, kSyncNotOnServer, true},
      {"made here, local only", 0, kSyncTemporaryFile, false},
  };
  int64_t id = 910;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string base = u"same" + platform::Utf8ToUtf16(std::to_string(++index));
    Mcb* ours = v().Create(folder_, base + u".txt", false, c.file_id);
    ASSERT_NE(ours, nullptr);
    SetSyncFlags(ours->record, c.sync_flags);
    OnMsgCreateFile(Create(base + u".txt", ++id));
    EXPECT_EQ(RunDue(), 1);
    Mcb* named = Child(folder_, base + u".txt");
    Mcb* copy = Child(folder_, base + kStamp + u".txt");
    ASSERT_TRUE(named != nullptr && copy != nullptr);
    EXPECT_EQ(named == ours, !c.gives_way);
    EXPECT_EQ(uint64_t{(c.gives_way ? named : copy)->record->file_id}, static_cast<uint64_t>(id));
  }
  // A rename notice onto such a name is applied at once, too.
  Mcb* ours = v().Create(folder_, u"target.txt");
  Mcb* theirs = v().Create(folder_, u"moving.txt", false, 930);
  ASSERT_TRUE(ours != nullptr && theirs != nullptr);
  SetSyncFlags(ours->record, kSyncNotOnServer | kSyncCreateQueued);
  OnMsgRenameFile(Rename(930, u"target.txt"));
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(theirs->name, u"target.txt");
  EXPECT_EQ(ours->name, std::u16string(u"target") + kStamp + u".txt");
}

TEST_F(RemoteNamespaceTest, ARenameOntoATakenNameWaitsUntilItIsFree) {
  Mcb* x = v().Create(folder_, u"x", false, 601);
  Mcb* y = v().Create(folder_, u"y", false, 602);
  ASSERT_TRUE(x && y);
  OnMsgRenameFile(Rename(601, u"y"));
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(x->name, u"x");
  EXPECT_EQ(RunDue(), 0);  // waits its second
  ASSERT_EQ(InternalRenameInode(drive(), 0, y->inode_number, folder_->inode_number,
                                folder_->inode_number, u"z"),
            kVeskOk);
  EXPECT_EQ(RunAfter(kRemoteRetryDelayMs), 1);
  EXPECT_EQ(x->name, u"y");
}

TEST_F(RemoteNamespaceTest, ACaseOnlyRenameAndAMoveSucceedAtOnce) {
  Mcb* a = v().Create(folder_, u"a.txt", false, 601);
  Mcb* other = v().Create(v().root(), u"other", true, 502);
  ASSERT_TRUE(a && other);
  OnMsgRenameFile(Rename(601, u"A.txt"));
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(a->name, u"A.txt");
  OnMsgRenameFile(Rename(601, u"moved.txt", 502));
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(Child(other, u"moved.txt"), a);
  EXPECT_EQ(RunAfter(kRemoteRetryDelayMs), 0);
}

TEST_F(RemoteNamespaceTest, ABlockedRenameStopsAfterItsBound) {
  int refreshes = 0;
  v().SetHooks([&refreshes](QueueHooks* hooks) {
    AddRemoteQueueHooks(hooks);
    hooks->request_tree_refresh = [&refreshes](int32_t, uint32_t) { ++refreshes; };
  });
  Mcb* x = v().Create(folder_, u"x", false, 601);
  ASSERT_NE(v().Create(folder_, u"y", false, 602), nullptr);
  OnMsgRenameFile(Rename(601, u"y"));
  EXPECT_EQ(RunDue(), 1);
  uint32_t runs = 1;
  while (RunAfter(kRemoteRetryDelayMs) == 1) ++runs;
  EXPECT_EQ(runs, kRemoteRenameAttempts);
  EXPECT_EQ(x->name, u"x");
  EXPECT_EQ(refreshes, 1) << "given up, the rename is left to a refresh, which must be asked";
}

// A move the drive refuses (into the item's own subtree: notices applied in
// another order than the server's, or a move of ours not yet sent, make it
// one for a while) leaves the item where it is, with what it holds, and is
// not tried again as it stands; the server's tree tells where the item ends,
// so a notice's failure asks for a refresh. A merge's own move asks none:
// the merge is a refresh, and would ask again each time while the cause
// lasts.
TEST_F(RemoteNamespaceTest, AMoveIntoItsOwnSubtreeLeavesTheItemAndAsksForARefresh) {
  int refreshes = 0;
  v().SetHooks([&refreshes](QueueHooks* hooks) {
    AddRemoteQueueHooks(hooks);
    hooks->request_tree_refresh = [&refreshes](int32_t, uint32_t) { ++refreshes; };
  });
  Mcb* outer = v().Create(folder_, u"outer", true, 636);
  ASSERT_NE(outer, nullptr);
  Mcb* inner = v().Create(outer, u"inner", true, 637);
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(v().Create(inner, u"f", false, 638), nullptr);
  struct Case {
    const char* what;
    bool from_merge;
    int refreshes;
  };
  const Case cases[] = {
      {"a notice", false, 1},
      {"a merge", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    refreshes = 0;
    if (c.from_merge) {
      PostRemoteRename(static_cast<int32_t>(testing::kTestGroupId), Guid{}, 636, Guid{}, u"moved",
                       637, Guid{});
    } else {
      OnMsgRenameFile(Rename(636, u"moved", 637));
    }
    EXPECT_EQ(RunDue(), 1);
    EXPECT_EQ(NodeOf(636), outer);
    EXPECT_EQ(Child(folder_, u"outer"), outer);
    EXPECT_EQ(Child(outer, u"inner"), inner);
    EXPECT_NE(Child(inner, u"f"), nullptr);
    EXPECT_EQ(refreshes, c.refreshes);
    EXPECT_EQ(RunAfter(kRemoteRetryDelayMs), 0);  // not tried again
  }
}

// A notice that cannot be applied as it stands leaves the drive out of step
// with the server unless a refresh follows: a move into a folder the drive
// has not got (deleted here, where the delete goes on the server after the
// move and takes the item along), a move of an item not here (gone with a
// folder deleted here that the move took it out of first), and a create
// that had to wait for its folder (the notices that followed it found no
// item and were dropped).
TEST_F(RemoteNamespaceTest, ANoticeThatCannotBeAppliedAsItStandsAsksForATreeRefresh) {
  std::vector<uint32_t> refreshes;
  v().SetHooks([&](QueueHooks* hooks) {
    AddRemoteQueueHooks(hooks);
    hooks->request_tree_refresh = [&](int32_t asked_drive, uint32_t group_id) {
      EXPECT_EQ(asked_drive, drive());
      refreshes.push_back(group_id);
    };
  });
  Mcb* other = v().Create(v().root(), u"other", true, 502);
  Mcb* moved = v().Create(folder_, u"moved", true, 631);
  Mcb* stays = v().Create(folder_, u"stays", true, 632);
  ASSERT_TRUE(other && moved && stays);
  enum class Notice { kMove, kCreate, kCreateAfterItsFolder };
  struct Case {
    const char* what;
    Notice notice;
    int64_t file_id;
    int64_t parent_id;
    bool refreshed;
  };
  const Case cases[] = {
      {"a move into a folder here", Notice::kMove, 631, 502, false},
      {"a move into a folder not here", Notice::kMove, 632, 640, true},
      {"a move of an item not here", Notice::kMove, 633, 502, true},
      {"a create into a folder here", Notice::kCreate, 634, 500, false},
      {"a create that waited for its folder", Notice::kCreateAfterItsFolder, 635, 641, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    refreshes.clear();
    const std::u16string name = u"x" + platform::Utf8ToUtf16(std::to_string(c.file_id));
    Mcb* before = NodeOf(c.file_id);
    Mcb* before_parent = before != nullptr ? before->parent : nullptr;
    if (c.notice == Notice::kMove) {
      OnMsgRenameFile(Rename(c.file_id, name, c.parent_id));
      EXPECT_EQ(RunDue(), 1);
    } else {
      MsgCreateFileArgs args = Create(name, c.file_id, 0, true);
      args.parent_id = c.parent_id;
      OnMsgCreateFile(args);
      EXPECT_EQ(RunDue(), 1);
      if (c.notice == Notice::kCreateAfterItsFolder) {
        EXPECT_EQ(NodeOf(c.file_id), nullptr);
        EXPECT_TRUE(refreshes.empty());  // not while it waits
        ASSERT_NE(v().Create(v().root(), u"late", true, static_cast<uint64_t>(c.parent_id)),
                  nullptr);
        EXPECT_EQ(RunAfter(kRemoteRetryDelayMs), 1);
      }
    }
    Mcb* node = NodeOf(c.file_id);
    if (c.notice == Notice::kMove && before == nullptr) {
      EXPECT_EQ(node, nullptr);
    } else if (c.notice == Notice::kMove && c.refreshed) {
      // Left as it was, for the refresh to settle.
      ASSERT_EQ(node, before);
      EXPECT_EQ(node->parent, before_parent);
      EXPECT_NE(node->name, name);
    } else {
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->name, name);
      EXPECT_EQ(uint64_t{node->parent->record->file_id}, static_cast<uint64_t>(c.parent_id));
    }
    EXPECT_EQ(refreshes,
              c.refreshed ? std::vector<uint32_t>{testing::kTestGroupId} : std::vector<uint32_t>{});
    EXPECT_EQ(RunAfter(kRemoteRetryDelayMs), 0);  // nothing waits on
  }
}

TEST_F(RemoteNamespaceTest, ARenameNoticeLeavesAFileThatOwesItsOwnRenameAlone) {
  Mcb* other = v().Create(v().root(), u"other", true, 502);
  ASSERT_NE(other, nullptr);
  enum class Row { kNone, kOwnRename, kOwnRenameBeingSent, kOwnFlags, kOtherFilesRename };
  struct Case {
    const char* what;
    Row row;
    int64_t parent_id;  // 500: a rename in place; 502: a move
    bool applied;
  };
  const Case cases[] = {
      {"nothing owed: rename", Row::kNone, 500, true},
      {"nothing owed: move", Row::kNone, 502, true},
      {"own rename waiting: rename", Row::kOwnRename, 500, false},
      {"own rename waiting: move", Row::kOwnRename, 502, false},
      {"own rename being sent", Row::kOwnRenameBeingSent, 502, false},
      {"only another command owed", Row::kOwnFlags, 500, true},
      {"another file's rename owed", Row::kOtherFilesRename, 502, true},
  };
  int64_t id = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    const std::u16string name = u"n" + std::u16string(1, static_cast<char16_t>(u'a' + id - 600));
    Mcb* file = v().Create(folder_, name, true, static_cast<uint64_t>(id));
    Mcb* bystander = v().Create(folder_, name + u"-b", false, static_cast<uint64_t>(id + 100));
    ASSERT_TRUE(file && bystander);
    switch (c.row) {
      case Row::kNone:
        break;
      case Row::kOwnRename:
      case Row::kOwnRenameBeingSent:
        ASSERT_EQ(v().QueueRename(file, name + u"-ours"), kVeskOk);
        if (c.row == Row::kOwnRenameBeingSent) {
          QueuedCommand oldest;
          ASSERT_EQ(v().store().FetchOldestCommand(&oldest), kVeskOk);
          v().store().MarkSending(oldest.id);
        }
        break;
      case Row::kOwnFlags:
        ASSERT_EQ(QueueSetVeskFlagsCmdOn(*v().context(), 0, *file->record, kServerLocalOnlyChildren,
                                         0, 0),
                  kVeskOk);
        break;
      case Row::kOtherFilesRename:
        ASSERT_EQ(v().QueueRename(bystander, name + u"-c"), kVeskOk);
        break;
    }
    OnMsgRenameFile(Rename(id, name + u"-theirs", c.parent_id));
    EXPECT_EQ(RunDue(), 1);
    Mcb* parent = c.parent_id == 500 ? folder_ : other;
    if (c.applied) {
      EXPECT_EQ(Child(parent, name + u"-theirs"), file);
      EXPECT_EQ(file->state_flags.load() & kMcbRemoteRenameSkipped, 0);
    } else {
      EXPECT_EQ(Child(folder_, name), file);
      EXPECT_EQ(file->state_flags.load() & kMcbRemoteRenameSkipped, kMcbRemoteRenameSkipped);
    }
    v().store().MarkSending(0);
    ASSERT_EQ(v().store().DeleteFileCommands(Guid32Of(file->record)), kVeskOk);
    ASSERT_EQ(v().store().DeleteFileCommands(Guid32Of(bystander->record)), kVeskOk);
  }
}

TEST_F(RemoteNamespaceTest, ARenameOwedWhenTheNoticeCameOrWhenItIsAppliedWins) {
  struct Case {
    const char* what;
    bool owed_at_notice;
    bool owed_at_run;
  };
  const Case cases[] = {
      // Our rename was answered (its row deleted) between the two.
      {"owed when the notice came", true, false},
      // Renamed here after the notice came.
      {"owed when the notice is applied", false, true},
  };
  int64_t id = 620;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    const std::u16string name = u"m" + std::u16string(1, static_cast<char16_t>(u'a' + id - 620));
    Mcb* file = v().Create(folder_, name, false, static_cast<uint64_t>(id));
    ASSERT_NE(file, nullptr);
    if (c.owed_at_notice) {
      ASSERT_EQ(v().QueueRename(file, name + u"-ours"), kVeskOk);
    }
    OnMsgRenameFile(Rename(id, name + u"-theirs"));
    ASSERT_EQ(v().store().DeleteFileCommands(Guid32Of(file->record)), kVeskOk);
    if (c.owed_at_run) {
      ASSERT_EQ(v().QueueRename(file, name + u"-ours"), kVeskOk);
    }
    EXPECT_EQ(RunDue(), 1);
    EXPECT_EQ(Child(folder_, name), file);
    ASSERT_EQ(v().store().DeleteFileCommands(Guid32Of(file->record)), kVeskOk);
  }
}

// Deletes through the drive as a driver would: the container entry goes.
class FakeRemover : public DriveItemRemover {
 public:
  explicit FakeRemover(int32_t drive) : drive_(drive) {}
  bool RemoveDirectory(std::u16string_view path) override { return Remove(path); }
  bool DeleteFile(std::u16string_view path) override { return Remove(path); }
  void SetNormalAttributes(std::u16string_view) override {}

  bool fail = false;
  std::vector<std::u16string> removed;

 private:
  bool Remove(std::u16string_view path) {
    if (fail) return false;
    Mcb* node = FindMcbByDrivePath(drive_, 0, path);
    if (node == nullptr || node->record == nullptr) return false;
    if (InternalDeleteInode(drive_, 0, node->record->parent_inode, node->inode_number) != kVeskOk) {
      return false;
    }
    removed.emplace_back(path);
    return true;
  }
  int32_t drive_;
};

TEST_F(RemoteNamespaceTest, ADeleteRemovesTheSubtreeThroughTheDrive) {
  FakeRemover remover(drive());
  SetDriveItemRemover(&remover);
  Mcb* sub = v().Create(folder_, u"sub", true, 610);
  ASSERT_NE(v().Create(sub, u"inner.txt", false, 611), nullptr);
  OnMsgDeleteFile(Head(610));
  EXPECT_EQ(RunDue(), 0);  // a delete waits a second
  EXPECT_EQ(RunAfter(kRemoteDeleteDelayMs), 1);
  SetDriveItemRemover(nullptr);
  EXPECT_EQ(remover.removed,
            (std::vector<std::u16string>{u"J:\\d\\sub\\inner.txt", u"J:\\d\\sub"}));
  EXPECT_EQ(NodeOf(610), nullptr);
  EXPECT_EQ(Child(folder_, u"sub"), nullptr);
}

// Another device replaced a file: the old item's delete and the new item's
// create come together, and the delete waits a moment before it runs. The
// create waits for the name rather than take a conflict name beside an item
// that is about to go.
TEST_F(RemoteNamespaceTest, ACreateWaitsForTheServerItemThatHeldItsNameToGo) {
  FakeRemover remover(drive());
  SetDriveItemRemover(&remover);
  ASSERT_NE(v().Create(folder_, u"x.txt", false, 950), nullptr);
  OnMsgDeleteFile(Head(950));
  OnMsgCreateFile(Create(u"x.txt", 951));
  EXPECT_EQ(RunDue(), 1);  // the create, which waits
  for (uint32_t i = 0; i < kRemoteCreateNameWaits && RunAfter(kRemoteRetryDelayMs) > 0; ++i) {
  }
  SetDriveItemRemover(nullptr);
  Mcb* named = Child(folder_, u"x.txt");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(uint64_t{named->record->file_id}, 951u);
  EXPECT_EQ(Child(folder_, std::u16string(u"x") + kStamp + u".txt"), nullptr);
  EXPECT_EQ(NodeOf(950), nullptr);
}

TEST_F(RemoteNamespaceTest, AFailedDeleteKeepsTheNodeAndStopsAfterItsBound) {
  int refreshes = 0;
  v().SetHooks([&refreshes](QueueHooks* hooks) {
    AddRemoteQueueHooks(hooks);
    hooks->request_tree_refresh = [&refreshes](int32_t, uint32_t) { ++refreshes; };
  });
  FakeRemover remover(drive());
  remover.fail = true;
  SetDriveItemRemover(&remover);
  Mcb* file = v().Create(folder_, u"kept.txt", false, 612);
  ASSERT_NE(file, nullptr);
  OnMsgDeleteFile(Head(612));
  uint32_t runs = 0;
  while (RunAfter(kRemoteDeleteDelayMs) == 1) ++runs;
  EXPECT_EQ(runs, kRemoteDeleteAttempts);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(NodeOf(612), file);
  EXPECT_EQ(file->record->sync_flags & (kSyncNotOnServer | kSyncClientDelete),
            0u);  // the driver would queue its own delete again

  // Once the drive lets go, the next delete succeeds.
  remover.fail = false;
  PostRemoteDelete(static_cast<int32_t>(testing::kTestGroupId), Guid{}, 0, 612, Guid{});
  EXPECT_EQ(RunAfter(kRemoteDeleteDelayMs), 1);
  SetDriveItemRemover(nullptr);
  EXPECT_EQ(NodeOf(612), nullptr);
}

// A delete of a file itself that holds content the server never got: the
// file stays where it is, as a new file on its way to the server.
TEST_F(RemoteNamespaceTest, ADeleteOfAChangedFileKeepsItAsANewFile) {
  FakeRemover remover(drive());
  SetDriveItemRemover(&remover);
  Mcb* file = v().Create(folder_, u"edited.txt", false, 617);
  ASSERT_NE(file, nullptr);
  const std::string old_guid = Guid32Of(file->record);
  file->record->sync_flags |= kSyncDiffWanted;
  OnMsgDeleteFile(Head(617));
  EXPECT_EQ(RunAfter(kRemoteDeleteDelayMs), 1);
  SetDriveItemRemover(nullptr);
  EXPECT_TRUE(remover.removed.empty());
  EXPECT_EQ(Child(folder_, u"edited.txt"), file);
  EXPECT_EQ(NodeOf(617), nullptr);
  EXPECT_NE(Guid32Of(file->record), old_guid);
  EXPECT_EQ(file->record->sync_flags & (kSyncNotOnServer | kSyncCreateQueued),
            kSyncNotOnServer | kSyncCreateQueued);  // its create queued
}

// A folder deleted on the server may hold an item whose place here the server
// never confirmed: a move into the folder that the server refused (it had
// deleted the folder already), or a rename notice not applied for our own.
// The server has that item elsewhere, out of the delete's reach: it leaves
// the folder as it is (identity, changed content, what it holds) and a tree
// refresh takes it to the server's place. A file holding changes the server
// never got may be elsewhere too (the notice of a move of its folder on the
// server may come after the delete): it leaves alone, with its identity, and
// the refresh decides. Everything else goes with the folder.
struct PlaceCase {
  const char* what;
  uint16_t mark;  // of the subfolder "moved"
  bool changed;   // "moved\c.txt" holds changes not sent yet
  enum Leaves { kFolder, kFile, kNothing } leaves;
};
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.what; }
class DeletedFolderTest : public RemoteNamespaceTest {
 protected:
  // "d\sub" (700) holding "moved" (701) holding "c.txt" (702, 3000 bytes),
  // and "old.txt" (703); "sub" deleted by the server.
  enum class Change { kNone, kClosed, kDiffQueued };
  void DeleteSub(uint16_t mark, Change change) {
    v().SetHooks([this](QueueHooks* hooks) {
      AddRemoteQueueHooks(hooks);
      hooks->request_tree_refresh = [this](int32_t, uint32_t) { ++refreshes_; };
    });
    FakeRemover remover(drive());
    SetDriveItemRemover(&remover);
    Mcb* sub = v().Create(folder_, u"sub", true, 700);
    ASSERT_NE(sub, nullptr);
    moved_ = v().Create(sub, u"moved", true, 701);
    ASSERT_NE(moved_, nullptr);
    file_ = v().Create(moved_, u"c.txt", false, 702, 3000);
    ASSERT_NE(file_, nullptr);
    ASSERT_NE(v().Create(sub, u"old.txt", false, 703), nullptr);
    if (change == Change::kClosed) file_->record->sync_flags |= kSyncDiffWanted;
    if (change == Change::kDiffQueued) {
      // Written and closed: its first diff is built and its create queued.
      v().DiffFolder();
      ASSERT_TRUE(testing::WriteAt(drive(), 0, file_->inode_number, 0, content_));
      ASSERT_EQ(testing::BuildLocked(drive(), file_), kVeskOk);
      ASSERT_EQ(v().Rows(), 1);
    }
    file_guid_ = Guid32Of(file_->record);
    moved_->state_flags.fetch_or(mark);

    OnMsgDeleteFile(Head(700));
    EXPECT_EQ(RunAfter(kRemoteDeleteDelayMs), 1);
    SetDriveItemRemover(nullptr);
    EXPECT_EQ(NodeOf(700), nullptr);
    EXPECT_EQ(NodeOf(703), nullptr);
  }
  // The file still is the server's item 702, content and all.
  void ExpectServersFile(Mcb* parent) {
    EXPECT_EQ(NodeOf(702), file_);
    EXPECT_EQ(Child(parent, u"c.txt"), file_);
    EXPECT_EQ(Guid32Of(file_->record), file_guid_);
    EXPECT_TRUE(HasUnsentContent(drive(), *file_->record));
    EXPECT_EQ(uint64_t{file_->record->size}, 3000u);  // a copy: the record is packed
  }

  int refreshes_ = 0;
  Mcb* moved_ = nullptr;
  Mcb* file_ = nullptr;
  std::string file_guid_;
  const std::vector<uint8_t> content_ = testing::RandomBytes(3000, 7);
};
class DeletedFolderPlaceTest : public DeletedFolderTest,
                               public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(DeletedFolderPlaceTest, GivesUpWhatTheServerMayHaveElsewhere) {
  const PlaceCase& c = GetParam();
  DeleteSub(c.mark, c.changed ? Change::kClosed : Change::kNone);
  if (HasFatalFailure()) return;
  v().SetHooks([](QueueHooks* hooks) { AddRemoteQueueHooks(hooks); });
  switch (c.leaves) {
    case PlaceCase::kFolder:
      EXPECT_EQ(Child(folder_, u"moved"), moved_);
      EXPECT_EQ(NodeOf(701), moved_);
      ExpectServersFile(moved_);
      EXPECT_EQ(moved_->state_flags.load() & kMcbPlaceRefused, 0);
      EXPECT_EQ(refreshes_, 1);
      break;
    case PlaceCase::kFile:
      EXPECT_EQ(NodeOf(701), nullptr);
      ExpectServersFile(folder_);
      EXPECT_EQ(refreshes_, 1);
      break;
    case PlaceCase::kNothing:
      EXPECT_EQ(NodeOf(701), nullptr);
      EXPECT_EQ(NodeOf(702), nullptr);
      EXPECT_EQ(Child(folder_, u"c.txt"), nullptr);
      EXPECT_EQ(refreshes_, 0);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeletedFolderPlaceTest,
    ::testing::Values(
        PlaceCase{"AMoveTheServerRefused", kMcbPlaceRefused, true, PlaceCase::kFolder},
        PlaceCase{"ARenameNoticeLeftToOurOwn", kMcbRemoteRenameSkipped, true, PlaceCase::kFolder},
        PlaceCase{"AChangedFileInAPlaceTheServerConfirmed", 0, true, PlaceCase::kFile},
        PlaceCase{"NothingChangedInAPlaceTheServerConfirmed", 0, false, PlaceCase::kNothing}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.what); });

// The refresh a changed file left for decides through the notices it posts:
// the server's folder, elsewhere, gets the file back under its identity (its
// changes go to the server's item); a file the server deleted gets a delete
// of its own, which keeps it as a new file, content and all.
TEST_F(DeletedFolderTest, TheRefreshTakesALoneChangedFileToTheServersFolder) {
  DeleteSub(0, Change::kClosed);
  if (HasFatalFailure()) return;
  v().SetHooks([](QueueHooks* hooks) { AddRemoteQueueHooks(hooks); });
  Mcb* elsewhere = v().Create(v().root(), u"moved", true, 701);  // as the refresh makes it
  ASSERT_NE(elsewhere, nullptr);
  PostRemoteRename(static_cast<int32_t>(testing::kTestGroupId), Guid{}, 702, Guid{}, u"c.txt", 701,
                   Guid{});
  EXPECT_GE(RunAfter(kRemoteDeleteDelayMs), 1);
  ExpectServersFile(elsewhere);
  EXPECT_EQ(Child(folder_, u"c.txt"), nullptr);
}

// The file's diff may go out before the refresh comes, and the server, which
// deleted the item, refuses it: the content still counts as not sent, so the
// refresh's delete keeps the file as a new file, and the content follows its
// create.
TEST_F(DeletedFolderTest, ContentTheServerRefusedBeforeTheRefreshIsKept) {
  DeleteSub(0, Change::kDiffQueued);
  if (HasFatalFailure()) return;
  v().SetHooks([](QueueHooks* hooks) { AddRemoteQueueHooks(hooks); });
  ExpectServersFile(folder_);
  server_.SetScript([](const ScriptedServer::Request& r) {
    return testing::MakeReply<VeskRetCreateDiffFile>(r.code, VESK2_ITEM_NOT_EXISTS);
  });
  v().Drain(QueueProcessorPass);
  EXPECT_EQ(server_.codes(), std::vector<int32_t>{CMD_CreateDiffFile});
  EXPECT_EQ(v().Rows(), 0);
  EXPECT_TRUE(HasUnsentContent(drive(), *file_->record));

  PostRemoteDelete(static_cast<int32_t>(testing::kTestGroupId), Guid{}, 0, 702, Guid{});
  EXPECT_EQ(RunAfter(kRemoteDeleteDelayMs), 1);
  EXPECT_EQ(Child(folder_, u"c.txt"), file_);
  EXPECT_NE(Guid32Of(file_->record), file_guid_);
  EXPECT_EQ(uint64_t{file_->record->size}, 3000u);

  EXPECT_EQ(testing::ReadAll(drive(), 0, file_->inode_number), content_);

  server_.Clear();
  server_.SetScript([this](const ScriptedServer::Request& r) { return server_.Accept(r); });
  v().Drain(QueueProcessorPass);
  const std::vector<int32_t> codes = server_.codes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes[0], CMD_CreateFile);
  EXPECT_NE(std::find(codes.begin(), codes.end(), CMD_CreateDiffFile), codes.end());
}

TEST_F(DeletedFolderTest, TheRefreshKeepsAChangedFileTheServerDeletedAsANewFile) {
  DeleteSub(0, Change::kClosed);
  if (HasFatalFailure()) return;
  v().SetHooks([](QueueHooks* hooks) { AddRemoteQueueHooks(hooks); });
  PostRemoteDelete(static_cast<int32_t>(testing::kTestGroupId), Guid{}, 0, 702, Guid{});
  EXPECT_EQ(RunAfter(kRemoteDeleteDelayMs), 1);
  EXPECT_EQ(NodeOf(702), nullptr);
  EXPECT_EQ(Child(folder_, u"c.txt"), file_);
  EXPECT_NE(Guid32Of(file_->record), file_guid_);
  EXPECT_EQ(uint64_t{file_->record->size}, 3000u);
  EXPECT_EQ(file_->record->sync_flags & (kSyncNotOnServer | kSyncCreateQueued),
            kSyncNotOnServer | kSyncCreateQueued);  // its create queued

  v().Drain(QueueProcessorPass);
  size_t creates = 0;
  for (const ScriptedServer::Request& r : server_.requests()) {
    if (r.code != CMD_CreateFile) continue;
    ++creates;
    EXPECT_EQ(r.head->fileuuid(), Guid32Of(file_->record));
    const VeskCmdCreateFile sent = ParseCreate(r.bytes);
    EXPECT_EQ(sent.parentid(), 500);
    EXPECT_EQ(sent.filename(), "c.txt");
  }
  EXPECT_EQ(creates, 1u);
}

// A delete of a folder from another device keeps what was made inside it
// here and never sent: it moves to the folder's parent and its queued create
// takes it to the server there. What the server had goes.
struct UnsentEntry {
  std::u16string path;  // below the deleted folder "d\sub"
  bool directory;
  uint64_t file_id;  // 0: made here, its create queued
  // Content not sent yet of a file the server has: written and still open,
  // or closed with no diff built yet.
  enum Change { kNone, kWritten, kClosed } change = kNone;
  // An item made here whose create row is gone: the server refused its
  // create (its mark cleared), or the create was dropped waiting for its
  // folder's refused one (its mark kept).
  enum Row { kStored, kRefused, kDropped } row = kStored;
};
struct UnsentCase {
  const char* what;
  std::vector<UnsentEntry> entries;
  std::u16string taken;              // a synced file of that name in "d" already
  std::vector<std::u16string> kept;  // below "d", afterwards
};
void PrintTo(const UnsentCase& c, std::ostream* os) { *os << c.what; }
// The conflict name at the test clock, one delete delay (a second) on.
constexpr char16_t kConflictNew[] = u"new-1114-22.13.21.000.txt";

class RemoteFolderDeleteTest : public RemoteNamespaceTest,
                               public ::testing::WithParamInterface<UnsentCase> {
 protected:
  std::vector<std::u16string> PathsBelow(Mcb* top) {
    std::vector<std::u16string> paths;
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive(), 0));
    std::vector<std::pair<Mcb*, std::u16string>> stack{{top, u""}};
    while (!stack.empty()) {
      auto [dir, prefix] = stack.back();
      stack.pop_back();
      for (Mcb* n = dir->first_child; n != nullptr; n = n->next_sibling) {
        if (n->detached() || IsDotName(n->name)) continue;
        paths.push_back(prefix + n->name);
        stack.push_back({n, prefix + n->name + u"\\"});
      }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }
};

TEST_P(RemoteFolderDeleteTest, KeepsWhatWasNeverSent) {
  const UnsentCase& c = GetParam();
  Mcb* sub = v().Create(folder_, u"sub", true, 610);
  ASSERT_NE(sub, nullptr);
  if (!c.taken.empty()) {
    ASSERT_NE(v().Create(folder_, c.taken, false, 613), nullptr);
  }
  std::vector<std::string> changed;  // GUIDs the server knows of changed files
  for (const UnsentEntry& e : c.entries) {
    const size_t cut = e.path.rfind(u'\\');
    Mcb* parent = cut == std::u16string::npos ? sub : Child(sub, e.path.substr(0, cut));
    ASSERT_NE(parent, nullptr);
    const std::u16string name = cut == std::u16string::npos ? e.path : e.path.substr(cut + 1);
    Mcb* node = v().Create(parent, name, e.directory, e.file_id);
    ASSERT_NE(node, nullptr);
    if (e.file_id == 0) {
      ASSERT_EQ(v().QueueCreate(node), kVeskOk);
      if (e.row != UnsentEntry::kStored) {
        ASSERT_EQ(v().store().DeleteFileCommands(Guid32Of(node->record)), kVeskOk);
      }
      if (e.row == UnsentEntry::kRefused) node->record->sync_flags &= ~kSyncCreateQueued;
    }
    if (e.change == UnsentEntry::kWritten) node->record->flag_word |= kFlagDataToSend;
    if (e.change == UnsentEntry::kClosed) node->record->sync_flags |= kSyncDiffWanted;
    if (e.change != UnsentEntry::kNone) changed.push_back(Guid32Of(node->record));
  }

  int refreshes = 0;
  v().SetHooks([&refreshes](QueueHooks* hooks) {
    AddRemoteQueueHooks(hooks);
    hooks->request_tree_refresh = [&refreshes](int32_t, uint32_t) { ++refreshes; };
  });
  FakeRemover remover(drive());
  SetDriveItemRemover(&remover);
  OnMsgDeleteFile(Head(610));
  EXPECT_EQ(RunAfter(kRemoteDeleteDelayMs), 1);
  // A changed file leaves with the identity the server knows, and a refresh
  // is asked for; the server has it nowhere, so the refresh posts a delete
  // of the file itself.
  EXPECT_EQ(refreshes, changed.empty() ? 0 : 1);
  for (const UnsentEntry& e : c.entries) {
    if (e.change == UnsentEntry::kNone) continue;
    Mcb* node = NodeOf(static_cast<int64_t>(e.file_id));
    EXPECT_NE(node, nullptr);
    if (node == nullptr) continue;
    EXPECT_EQ(node->parent, folder_);
    PostRemoteDelete(static_cast<int32_t>(testing::kTestGroupId), Guid{}, 0,
                     static_cast<int64_t>(e.file_id), Guid{});
  }
  if (!changed.empty()) {
    EXPECT_EQ(RunAfter(kRemoteDeleteDelayMs), static_cast<int>(changed.size()));
  }
  SetDriveItemRemover(nullptr);
  v().SetHooks([](QueueHooks* hooks) { AddRemoteQueueHooks(hooks); });

  EXPECT_EQ(NodeOf(610), nullptr);
  std::vector<std::u16string> expected = c.kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(PathsBelow(folder_), expected);

  // The kept items reach the server under the folder they are in now.
  std::vector<std::string> in_d;                   // GUIDs of the new items right in "d"
  std::map<std::string, std::string> local_names;  // their names here
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive(), 0));
    for (Mcb* n = folder_->first_child; n != nullptr; n = n->next_sibling) {
      if (n->record != nullptr && !n->detached() && !IsDotName(n->name) &&
          n->record->file_id == 0) {
        in_d.push_back(Guid32Of(n->record));
        local_names[in_d.back()] = platform::Utf16ToUtf8(n->name);
      }
    }
  }
  v().Drain(QueueProcessorPass);
  EXPECT_EQ(v().Rows(), 0);
  size_t creates = 0;
  std::map<std::string, std::string> server_names;  // a rename sent later has the last word
  for (const ScriptedServer::Request& r : server_.requests()) {
    if (r.code == CMD_RenameFile && local_names.count(r.head->fileuuid()) != 0) {
      VeskCmdRenameFile rename;
      ASSERT_EQ(ParseMessage(r.bytes.data(), r.bytes.size(), &rename), kVeskOk);
      server_names[r.head->fileuuid()] = rename.newname();
    }
    if (r.code != CMD_CreateFile) continue;
    ++creates;
    // A changed file goes as a new file: never under the identity the
    // server has deleted.
    EXPECT_EQ(std::find(changed.begin(), changed.end(), r.head->fileuuid()), changed.end());
    const VeskCmdCreateFile sent = ParseCreate(r.bytes);
    const bool top = std::find(in_d.begin(), in_d.end(), r.head->fileuuid()) != in_d.end();
    if (top) {
      server_names[r.head->fileuuid()] = sent.filename();
      EXPECT_EQ(sent.parentid(), 500);
    } else {
      EXPECT_NE(sent.parentid(), 0);
    }
  }
  EXPECT_EQ(creates, c.kept.size() - (c.taken.empty() ? 0 : 1));
  // The server ends with the names the kept items have here.
  EXPECT_EQ(server_names, local_names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteFolderDeleteTest,
    ::testing::Values(
        UnsentCase{"UnsentFileBesideASyncedOne",
                   {{u"old.txt", false, 611}, {u"new.txt", false, 0}},
                   u"",
                   {u"new.txt"}},
        UnsentCase{"UnsentFolderWithAFile",
                   {{u"nf", true, 0}, {u"nf\\in.txt", false, 0}},
                   u"",
                   {u"nf", u"nf\\in.txt"}},
        UnsentCase{"UnsentFileInASyncedSubfolder",
                   {{u"s", true, 612}, {u"s\\synced.txt", false, 614}, {u"s\\new.txt", false, 0}},
                   u"",
                   {u"new.txt"}},
        UnsentCase{"UnsentFileWhoseNameIsTakenInTheParent",
                   {{u"new.txt", false, 0}},
                   u"new.txt",
                   {u"new.txt", kConflictNew}},
        UnsentCase{"ChangedContentOfASyncedFile",
                   {{u"old.txt", false, 611},
                    {u"closed.txt", false, 615, UnsentEntry::kClosed},
                    {u"s", true, 612},
                    {u"s\\open.txt", false, 616, UnsentEntry::kWritten}},
                   u"",
                   {u"closed.txt", u"open.txt"}},
        UnsentCase{"UnsentFolderWhoseCreateWasRefused",
                   {{u"nf", true, 0, UnsentEntry::kNone, UnsentEntry::kRefused},
                    {u"nf\\in", true, 0, UnsentEntry::kNone, UnsentEntry::kDropped},
                    {u"nf\\f.txt", false, 0, UnsentEntry::kNone, UnsentEntry::kDropped}},
                   u"",
                   {u"nf", u"nf\\in", u"nf\\f.txt"}},
        UnsentCase{"EverythingSynced",
                   {{u"old.txt", false, 611}, {u"s", true, 612}, {u"s\\synced.txt", false, 614}},
                   u"",
                   {}}),
    [](const ::testing::TestParamInfo<UnsentCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace vesk::client
