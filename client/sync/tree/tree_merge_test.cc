/*
 * Tests how received records become a tree and how special folders are merged and recorded. The
 * tree cases build a tree from record lists and compare it with a rendered shape string. The
 * folder tests mount a TreeVolume, run MergeDefaultFolders or RefreshSpecialFolders, and read the
 * special-folder slots in the drive context.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/common/guid_text.h"
#include "client/common/server_flags.h"
#include "client/sync/tree/local_tree_merge.h"
#include "client/sync/tree/recv_tree.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/tree_test_support.h"
#include "core/records.h"

namespace vesk::client {
namespace {

// Sets only the id, the parent, the name and the directory flag; every other field stays zero, the
// GUID included.
RecvTreeRecord Record(uint64_t id, uint64_t parent, std::u16string name, bool directory = true) {
  RecvTreeRecord r;
  r.ID = id;
  r.ParentID = parent;
  r.name = std::move(name);
  r.FsFlags = directory ? core::kAttributeDirectory : 0;
  return r;
}

// "name(child child ...)" of the tree below `node`, in sibling order.
std::u16string Shape(const RecvTreeNode* node) {
  // Recursion renders a leaf as its bare name, so a directory with no children looks the same as a
  // file.
  std::u16string out = node->name;
  if (node->first_child == nullptr) return out;
  out += u"(";
  for (const RecvTreeNode* c = node->first_child; c != nullptr; c = c->next_sibling) {
    if (c != node->first_child) out += u" ";
    EXPECT_EQ(c->parent, node);
    out += Shape(c);
  }
  return out + u")";
}

// Comparing shapes checks the sibling order, and Shape checks each child's parent link along the
// way.
TEST(RecvTreeTest, BuildsSortedChildrenBelowTheFirstRoot) {
  struct Case {
    const char* what;
    std::vector<RecvTreeRecord> records;
    std::u16string shape;  // empty: no root
  };
  // In the case of an id repeated under another name, the names under parent 1 sort 'a' before
  // 'b', so id 5 becomes node 'a', the later-sorted 'b' is dropped, and x is attached below 'a'.
  const std::vector<Case> cases = {
      {"no record is its own parent", {Record(1, 2, u"a"), Record(2, 1, u"b")}, u""},
      {"children sorted without case",
       {Record(1, 1, u"r"), Record(2, 1, u"b", false), Record(3, 1, u"A"), Record(4, 3, u"x"),
        Record(5, 1, u"C")},
       u"r(A(x) b C)"},
      {"the oldest root wins, a later root is nobody's child",
       {Record(1, 1, u"r"), Record(9, 9, u"other"), Record(2, 1, u"a")},
       u"r(a)"},
      {"unreachable records are left out",
       {Record(1, 1, u"r"), Record(2, 1, u"a"), Record(7, 8, u"lost"), Record(8, 7, u"lost2")},
       u"r(a)"},
      {"a file's children are not attached",
       {Record(1, 1, u"r"), Record(2, 1, u"f", false), Record(3, 2, u"under a file")},
       u"r(f)"},
      {"a repeated id closing a cycle ends",
       {Record(1, 1, u"r"), Record(5, 1, u"a"), Record(1, 5, u"again")},
       u"r(a)"},
      {"a repeated id under another name is left out",
       {Record(1, 1, u"r"), Record(5, 1, u"b"), Record(5, 1, u"a"), Record(6, 5, u"x")},
       u"r(a(x))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecvTree tree;
    // An lvalue vector takes the copy path, so c.records keeps its names and its size for the
    // check below.
    ASSERT_EQ(BuildRecvDirTree(c.records, &tree), kVeskOk);
    if (c.shape.empty()) {
      EXPECT_EQ(tree.root, nullptr);
      continue;
    }
    ASSERT_NE(tree.root, nullptr);
    EXPECT_EQ(Shape(tree.root), c.shape);
    // Each node comes from a distinct record, so there are never more nodes than records; a
    // dropped repeat or an unreachable record makes the count smaller.
    EXPECT_LE(tree.nodes.size(), c.records.size());
  }
}

TEST(RecvTreeTest, NodesCarryTheRecordsValues) {
  RecvTreeRecord r = Record(7, 7, u"root");
  // NodeValues keeps only the low byte, 0x10, so the high bits must disappear and leave exactly
  // the directory attribute.
  r.FsFlags = 0x1234510;
  r.VeskFlags = kServerSpecialFolder | kServerDiffFolder;
  r.Size = 99;
  r.Version = 3;
  r.version2 = 3;
  r.write_time = 42;
  ASSERT_TRUE(UuidFromStr("00112233-4455-6677-8899-aabbccddeeff", &r.guid));
  const RecvTreeNode n = MakeRecvTreeNode(r);
  EXPECT_EQ(n.attributes, core::kAttributeDirectory);
  EXPECT_EQ(n.server_flags, kServerSpecialFolder | kServerDiffFolder);
  EXPECT_EQ(n.size, 99u);
  EXPECT_EQ(n.version, 3);
  EXPECT_EQ(n.base_version, 3u);
  EXPECT_EQ(n.write_time, 42u);
  EXPECT_EQ(n.file_id, 7u);
  EXPECT_EQ(std::memcmp(&n.guid, &r.guid, sizeof(Guid)), 0);
}

TEST(DefaultFoldersTest, MergedOnceRecordedEveryTime) {
  testing::TreeVolume v;
  ASSERT_TRUE(v.ok());
  DriveContext* context = GetDriveContext(v.drive());
  // Clearing the recorded diff folder lets the test see that the merge writes it back.
  context->special_folders[kSpecialDiffFolder].store(kNoSpecialFolder);
  ASSERT_EQ(MergeDefaultFolders(context), kVeskOk);
  const auto first = v.Snapshot(kDiffContainer);
  EXPECT_EQ(first.size(), 2u);
  ASSERT_TRUE(first.count(u"\\Diff/"));
  ASSERT_TRUE(first.count(u"\\Deleted/"));
  EXPECT_EQ(context->special_folders[kSpecialDiffFolder].load(),
            static_cast<int32_t>(first.at(u"\\Diff/")));
  EXPECT_EQ(core::testing::Value(v.root(kDiffContainer)->record->file_id), 0x7FFFFFFFFFFFFFF0u);
  Mcb* deleted = GetSpecialFolderMcb(v.drive(), kDiffContainer, kDeletedKind);
  ASSERT_NE(deleted, nullptr);
  EXPECT_EQ(core::testing::Value(deleted->record->file_id),
            0u);  // the default folders have no server id
  EXPECT_EQ(v.root(kDiffContainer)->merge_counterpart, nullptr);

  // A second mount finds them by GUID, also after a rename, and makes none.
  ASSERT_EQ(MergeDefaultFolders(context), kVeskOk);
  // The snapshots compare equal only if the second merge neither created nor renamed anything.
  EXPECT_EQ(v.Snapshot(kDiffContainer), first);
  // Reloading from storage must read every entry back, and the reloaded container must still match
  // the first snapshot.
  EXPECT_EQ(v.Reload(kDiffContainer).unloadable_entries, 0u);
  EXPECT_EQ(v.Snapshot(kDiffContainer), first);
}

TEST(DefaultFoldersTest, SpecialFoldersOfTheMainContainerAreRecorded) {
  testing::TreeVolume v;
  ASSERT_TRUE(v.ok());
  DriveContext* context = GetDriveContext(v.drive());
  // The first refresh finds no flagged folders, so both slots stay at kNoSpecialFolder.
  RefreshSpecialFolders(v.drive());
  EXPECT_EQ(context->special_folders[kSpecialPriorityFolder].load(), kNoSpecialFolder);
  EXPECT_EQ(context->special_folders[kSpecialKind5Folder].load(), kNoSpecialFolder);
  NewInodeFields f;
  f.attributes = core::kAttributeDirectory;
  f.server_flag_bits = kServerSpecialFolder | SpecialFolderKindBit(kPriorityKind);
  Mcb* priority = InternalCreateInode(v.drive(), kMainContainer, v.root()->record, u"P", f);
  f.server_flag_bits = kServerSpecialFolder | SpecialFolderKindBit(kKind5);
  Mcb* holding = InternalCreateInode(v.drive(), kMainContainer, v.root()->record, u"H", f);
  ASSERT_NE(priority, nullptr);
  ASSERT_NE(holding, nullptr);
  // The second refresh finds the new folders through their kind bits and records their inode
  // numbers.
  RefreshSpecialFolders(v.drive());
  EXPECT_EQ(context->special_folders[kSpecialPriorityFolder].load(),
            static_cast<int32_t>(priority->inode_number));
  EXPECT_EQ(context->special_folders[kSpecialKind5Folder].load(),
            static_cast<int32_t>(holding->inode_number));
}

}  // namespace
}  // namespace vesk::client
