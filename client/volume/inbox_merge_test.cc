/*
 * Tests the merge of a received tree into the received-documents folder and its helpers, the
 * diff-inode maker and the deletion of a subtree from the drive, each on a fresh TreeVolume.
 * Received trees are built with RecvTree, and the merge fills in each node's matched item. The
 * first test installs a ShellNotifyRecorder as the process-wide shell notifier, and the last
 * installs FakeRemover the same way; both are removed again before the test ends.
 */
#include "client/volume/inbox_merge.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>

#include "client/common/sync_flags.h"
#include "client/volume/diff_inode.h"
#include "client/volume/drive_subtree.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/tree_test_support.h"
#include "platform/shell_notify.h"
#include "platform/testing/shell_notify_recorder.h"

namespace vesk::client {
namespace {

using testing::TreeVolume;

// A deque, because emplace_back leaves earlier elements where they are, so the parent and sibling
// pointers handed out by Add stay valid as the tree grows.
struct RecvTree {
  std::deque<RecvTreeNode> nodes;
  RecvTreeNode* Add(RecvTreeNode* parent, std::u16string name, uint64_t id, uint64_t size,
                    bool directory = false) {
    RecvTreeNode& n = nodes.emplace_back();
    n.name = std::move(name);
    n.file_id = id;
    n.size = size;
    n.attributes = directory ? core::kAttributeDirectory : 0;
    n.parent = parent;
    if (parent != nullptr) {
      // Walks to the end of the parent's child chain so children keep the order of the Add calls,
      // the chain order that FindRecvChildByFileId searches in.
      RecvTreeNode** link = &parent->first_child;
      while (*link != nullptr) link = &(*link)->next_sibling;
      *link = &n;
    }
    return &n;
  }
};

TEST(InboxMergeTest, AnItemThatDoesNotFitBecomesAPlaceholderUntilItDoes) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  platform::ShellNotifyRecorder recorder;
  platform::SetShellNotifier(&recorder);
  Mcb* inbox = v.Create(v.root(), u"Inbox", true);
  ASSERT_NE(inbox, nullptr);
  inbox->record->server_flags = kServerSpecialFolder | kServerInboxFolder;
  // Fill the container one block at a time.
  Mcb* filler = nullptr;
  // Files of 262144 bytes are made until one fails; the one-byte file after the loop must also
  // fail, which shows the container has no room left for data.
  for (int i = 0; i < 200; ++i) {
    Mcb* made = v.Create(
        v.root(), u"fill" + std::u16string(1, u'a' + i / 26) + std::u16string(1, u'a' + i % 26),
        false, 262144);
    if (made == nullptr) break;
    filler = made;
  }
  ASSERT_NE(filler, nullptr);
  ASSERT_EQ(v.Create(v.root(), u"one more", false, 1), nullptr);

  RecvTree tree;
  RecvTreeNode* root = tree.Add(nullptr, u"root", 1, 0, true);
  RecvTreeNode* sub = tree.Add(root, u"sub", 2, 0, true);
  // 1025 bytes round up to 2 KiB (1025 / 1024 is just over 1), hence the placeholder suffix
  // _need_2kb below.
  tree.Add(sub, u"report.pdf", 3, 1025);
  int changed = 0;
  EXPECT_EQ(MergeInboxSubtree(v.drive(), 0, root, false, &changed, true), kVeskOk);
  // changed is set, not counted: the subdirectory and the placeholder were both created, yet it
  // reads 1.
  EXPECT_EQ(changed, 1);
  Mcb* placeholder = FindMcbByDrivePath(v.drive(), 0, u"H:\\Inbox\\sub\\report.pdf_need_2kb");
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(core::testing::Value(placeholder->record->size), 0u);
  EXPECT_EQ(placeholder->record->sync_flags & kSyncPlaceholder, kSyncPlaceholder);

  // Room again: the next merge turns the placeholder into the file.
  ASSERT_EQ(InternalDeleteInode(v.drive(), 0, core::kRootInode, filler->inode_number), kVeskOk);
  RemoveMcb(v.drive(), 0, filler);
  EXPECT_EQ(MergeInboxSubtree(v.drive(), 0, root, false, &changed, true), kVeskOk);
  EXPECT_EQ(changed, 1);
  Mcb* file = FindMcbByDrivePath(v.drive(), 0, u"H:\\Inbox\\sub\\report.pdf");
  // The placeholder's node is reused in place: the same Mcb, now with the real name, size and one
  // address.
  ASSERT_EQ(file, placeholder);
  EXPECT_EQ(core::testing::Value(file->record->size), 1025u);
  EXPECT_EQ(core::testing::Value(file->record->address_count), 1u);
  EXPECT_EQ(file->record->sync_flags & kSyncPlaceholder, 0u);
  const auto notices = recorder.Notices();
  // Only the replacement notifies, and its notice names the parent directory, not the file; the
  // creations of the first merge made none.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].event, platform::kShcneUpdateDir);
  EXPECT_EQ(notices[0].path1, u"H:\\Inbox\\sub");
  // A merge with nothing new changes nothing.
  EXPECT_EQ(MergeInboxSubtree(v.drive(), 0, root, false, &changed, true), kVeskOk);
  // changed drops back to 0, so the merge writes 0 when nothing was created or replaced instead of
  // leaving the earlier 1.
  EXPECT_EQ(changed, 0);
  const auto before = v.Snapshot();
  // Reloading the tree from the container must give the same snapshot, so the merges reached the
  // stored records and entries, not only memory.
  v.Reload();
  EXPECT_EQ(v.Snapshot(), before);
  platform::SetShellNotifier(nullptr);
}

TEST(InboxMergeTest, ReceivedNamesAreCheckedAndHelpersBehave) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  Mcb* inbox = v.Create(v.root(), u"Inbox", true);
  ASSERT_NE(inbox, nullptr);
  inbox->record->server_flags = kServerSpecialFolder | kServerInboxFolder;
  RecvTree tree;
  RecvTreeNode* root = tree.Add(nullptr, u"root", 1, 0, true);
  tree.Add(root, u"..\\escape", 2, 0);
  RecvTreeNode* good = tree.Add(root, u"good", 3, 0);
  int changed = 0;
  EXPECT_EQ(MergeInboxSubtree(v.drive(), 0, root, false, &changed, false), kVeskOk);
  EXPECT_EQ(v.Snapshot(),
            (std::map<std::u16string, uint32_t>{{u"\\Inbox/", inbox->inode_number},
                                                {u"\\Inbox\\good", good->matched->inode_number}}));
  EXPECT_EQ(FindRecvChildByFileId(root, 3), good);
  EXPECT_EQ(FindRecvChildByFileId(root, 9), nullptr);
  EXPECT_EQ(FindRecvChildByFileId(nullptr, 3), nullptr);
  std::u16string path;
  // Stopping at the inbox's inode puts \Inbox right after H: and leaves out root, whose match is
  // the inbox itself.
  ASSERT_EQ(GetRecvNodePath(v.drive(), 0, inbox->inode_number, good, &path), kVeskOk);
  EXPECT_EQ(path, u"H:\\Inbox\\good");

  EXPECT_EQ(PlaceholderName(u"a", 0), u"a_need_0kb");
  EXPECT_EQ(PlaceholderName(u"a", 1024), u"a_need_1kb");
  // 5000 bytes round up to 5 KiB; the suffix _need_5kb is 9 units, so the 200-unit name is cut to
  // 118 units for 127 in all.
  const std::u16string cut = PlaceholderName(std::u16string(200, u'x'), 5000);
  EXPECT_EQ(cut.size(), kMaxPlaceholderUnits);
  EXPECT_EQ(cut.substr(cut.size() - 9), u"_need_5kb");
}

TEST(DiffInodeTest, EachDiffInodeGetsItsOwnNameAndItsMaster) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  Mcb* diff = v.Create(v.root(1), u"Diff", true, 0, 0, 1);
  ASSERT_NE(diff, nullptr);
  DriveContext* context = GetDriveContext(v.drive());
  context->special_folders[kSpecialDiffFolder] = static_cast<int32_t>(diff->inode_number);
  Mcb* master = v.Create(v.root(), u"m", false, 10);
  ASSERT_NE(master, nullptr);
  master->record->version = 4;
  master->record->sync_flags = kSyncNewerOnServer;
  std::u16string first_name;
  std::u16string second_name;
  // Two diff inodes of one master, with diff types 3 and 1: only the type-3 one gains
  // kSyncNeverSent, and both take the master's version, size and flags.
  core::InodeRecord* first = CreateDiffFileInode(v.drive(), master->record, 3, &first_name);
  core::InodeRecord* second = CreateDiffFileInode(v.drive(), master->record, 1, &second_name);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first_name, second_name);
  EXPECT_EQ(first_name.size(), 16u);
  EXPECT_EQ(first_name.find_first_not_of(u"0123456789abcdef"), std::u16string::npos);
  EXPECT_EQ(core::testing::Value(first->master_inode), master->inode_number);
  EXPECT_EQ(core::testing::Value(first->version), 4u);
  EXPECT_EQ(core::testing::Value(first->master_size), 10u);
  EXPECT_EQ(core::testing::Value(first->diff_type), 3u);
  EXPECT_EQ(core::testing::Value(first->sync_flags),
            kSyncNewerOnServer | kSyncNeverSent | kSyncDataComplete);
  EXPECT_EQ(core::testing::Value(second->sync_flags), kSyncNewerOnServer | kSyncDataComplete);
  EXPECT_EQ(core::testing::Value(first->fill_position), 0xFFFFFFFFu);
  Guid guid;
  std::memcpy(&guid, first->guid, sizeof(guid));
  // The name is derived from the GUID stored in the record, so DiffInodeName of that GUID gives
  // the same name back.
  EXPECT_EQ(DiffInodeName(guid), first_name);
  context->special_folders[kSpecialDiffFolder] = kNoSpecialFolder;
  EXPECT_EQ(CreateDiffFileInode(v.drive(), master->record, 1, &first_name), nullptr);
}

// Records every path it is asked to remove, in order, and reports failure for the paths in refuse;
// attribute resets are ignored.
class FakeRemover : public DriveItemRemover {
 public:
  bool RemoveDirectory(std::u16string_view path) override { return Take(path); }
  bool DeleteFile(std::u16string_view path) override { return Take(path); }
  void SetNormalAttributes(std::u16string_view) override {}
  std::vector<std::u16string> removed;
  std::set<std::u16string> refuse;

 private:
  bool Take(std::u16string_view path) {
    if (refuse.count(std::u16string(path)) != 0) return false;
    removed.emplace_back(path);
    return true;
  }
};

TEST(DriveSubtreeTest, DeletesChildrenFirstAndRestoresFlagsOfWhatRemains) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  Mcb* top = v.Create(v.root(), u"top", true);
  Mcb* sub = v.Create(top, u"sub", true);
  Mcb* kept = v.Create(sub, u"kept", false);
  Mcb* gone = v.Create(top, u"gone", false);
  ASSERT_TRUE(top && sub && kept && gone);
  FakeRemover remover;
  remover.refuse.insert(u"H:\\top\\sub\\kept");
  EXPECT_EQ(DeleteSubtreeOnDrive(v.drive(), 0, core::kRootInode, top), kVeskError);
  SetDriveItemRemover(&remover);
  EXPECT_EQ(DeleteSubtreeOnDrive(v.drive(), 0, core::kRootInode, top), kVeskError);
  SetDriveItemRemover(nullptr);
  // Children go before their parent: gone, then sub, then top. The refused kept file makes the
  // whole call fail, though the fake still reports sub and top as removed.
  EXPECT_EQ(remover.removed,
            (std::vector<std::u16string>{u"H:\\top\\gone", u"H:\\top\\sub", u"H:\\top"}));
  // The item left behind has its not-on-server and client-delete flags cleared again, while the
  // removed gone keeps them.
  EXPECT_EQ(kept->record->sync_flags & (kSyncNotOnServer | kSyncClientDelete), 0u);
  EXPECT_EQ(gone->record->sync_flags & (kSyncNotOnServer | kSyncClientDelete),
            kSyncNotOnServer | kSyncClientDelete);
}

}  // namespace
}  // namespace vesk::client
