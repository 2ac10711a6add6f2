/*
 * Tests of the container tree and of the lookups, listings and paths built on it, each on a fresh
 * small test volume. Each test builds nodes through TreeVolume::Create, or through FakeNodes for
 * shapes the volume cannot hold, then checks one behaviour: name folding, listing order and
 * resume, removal of held and free nodes, path length limits, lookups by file id, GUID and folder
 * flags, or a reload that skips unloadable entries and cycles.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>

#include "client/common/sync_flags.h"
#include "client/volume/mcb_dir_entry.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_path.h"
#include "client/volume/tree_test_support.h"
#include "platform/case_fold.h"

namespace vesk::client {
namespace {

using testing::TreeVolume;

std::u16string NameOf(const core::DirEntryHeader* e) {
  // The name follows the header directly in the entry's memory and is name_length UTF-16 units
  // long, so no terminator is read.
  return {reinterpret_cast<const char16_t*>(e + 1), e->name_length};
}

// Every name a listing of `dir` yields, and the inode of "..".
std::vector<std::u16string> List(const TreeVolume& v, uint32_t dir) {
  std::vector<std::u16string> names;
  // Starts at 0 and is advanced by each ReadMcbDirEntry; a null name with length 0 asks for the
  // next entry rather than a search.
  uint32_t cursor = 0;
  for (;;) {
    core::DirEntryHeader* e = nullptr;
    EXPECT_EQ(ReadMcbDirEntry(v.drive(), 0, dir, &cursor, nullptr, 0, &e), kVeskOk);
    if (e == nullptr) break;
    names.push_back(NameOf(e));
    // Each entry returned belongs to the caller and is released with std::free; a null entry with
    // kVeskOk ends the listing.
    std::free(e);
  }
  return names;
}

// In-memory nodes with records of their own, for shapes the small
// containers cannot hold.
struct FakeNodes {
  // A deque, so that adding a record never moves the earlier ones the nodes point at.
  std::deque<core::InodeRecord> records;
  Mcb* Add(const TreeVolume& v, Mcb* parent, std::u16string_view name, uint32_t inode) {
    core::InodeRecord& r = records.emplace_back();
    // The record exists only in memory: AppendChildMcb links the node and enters it in the side
    // table, but no directory entry is written on the volume.
    r = {};
    r.attributes = core::kAttributeDirectory;
    r.inode_number = inode;
    Mcb* node = NewMcb(&r, inode, name);
    AppendChildMcb(v.drive(), 0, parent, node, true);
    return node;
  }
};

// The root is its own parent and is named "\\"; creating a child writes nothing into either
// record's tree_node field, and the root's path alone is "H:" with no backslash.
TEST(McbTreeTest, RootResolvesAndNothingIsStoredInTheRecord) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  uint32_t inode = 0;
  Mcb* node = nullptr;
  ASSERT_TRUE(FindInodeByPath(v.drive(), 0, u"\\", &inode, &node));
  EXPECT_EQ(inode, core::kRootInode);
  EXPECT_EQ(node, v.root());
  EXPECT_EQ(node->parent, node);
  EXPECT_EQ(node->name, u"\\");
  Mcb* dir = v.Create(v.root(), u"Docs", true);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(McbOfInode(v.drive(), 0, dir->inode_number), dir);
  EXPECT_EQ(core::testing::Value(dir->record->tree_node), 0u);
  EXPECT_EQ(core::testing::Value(v.root()->record->tree_node), 0u);
  std::u16string path;
  ASSERT_EQ(GetMcbPath(v.drive(), 0, core::kRootInode, v.root(), &path), kVeskOk);
  EXPECT_EQ(path, u"H:");
}

TEST(McbTreeTest, NamesCompareUnderTheOneFold) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  struct Case {
    std::u16string stored;
    std::u16string asked;
    bool same;
  };
  // Each case says whether the tree's lookup, the platform fold and a second create must all treat
  // the asked name as the stored one.
  const Case cases[] = {
      {u"Readme.TXT", u"README.txt", true},
      {u"\u00c4rger", u"\u00e4rger", false},     // only ASCII folds
      {u"\u0391lpha", u"\u03b1lpha", false},     // Greek capital and small alpha
      {u"stra\u00dfe", u"STRASSE", false},       // no multi-unit folds
      {u"\u6f84\u5c9a", u"\u6f84\u5c9a", true},  // CJK names compare exactly
      {u"ABC\u00e9", u"abc\u00e9", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a directory of its own ("da", "db", ... as n runs 0 to 5), so a stored name
    // of one case cannot block a create in another.
    Mcb* dir =
        v.Create(v.root(), u"d" + std::u16string(1, static_cast<char16_t>(u'a' + n++)), true);
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(v.Create(dir, c.stored, false), nullptr);
    EXPECT_EQ(FindChildMcbByName(v.drive(), 0, dir, c.asked) != nullptr, c.same);
    // The tree lookup and platform::NamesEqualIgnoringCase must give the same answer for every
    // case.
    EXPECT_EQ(platform::NamesEqualIgnoringCase(c.stored, c.asked), c.same);
    // A create under a name the fold makes equal is refused.
    EXPECT_EQ(v.Create(dir, c.asked, false) == nullptr, c.same);
  }
}

TEST(McbTreeTest, ListingYieldsDotsThenVisibleChildrenThenEnd) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  Mcb* dir = v.Create(v.root(), u"d", true);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(List(v, dir->inode_number), (std::vector<std::u16string>{u".", u".."}));
  Mcb* a = v.Create(dir, u"a", false);
  Mcb* hidden = v.Create(dir, u"hidden", false);
  Mcb* diff = v.Create(dir, u"diff", false);
  Mcb* held = v.Create(dir, u"held", false);
  ASSERT_TRUE(a && hidden && diff && held);
  // The two sync flags hide these children from listings; "held" is hidden by being detached
  // instead.
  hidden->record->sync_flags = kSyncHiddenB;
  diff->record->sync_flags = kSyncHiddenA;
  // Held before the removal, so RemoveMcb only detaches it and the release below frees it.
  HoldMcb(v.drive(), 0, held);
  RemoveMcb(v.drive(), 0, held);  // detached: stays in the chain as ":"
  EXPECT_EQ(held->name, u":");
  EXPECT_EQ(List(v, dir->inode_number), (std::vector<std::u16string>{u".", u"..", u"a"}));

  // Searches pass over the hidden children too, and find the visible one
  // with the cursor after it.
  for (const char16_t* name : {u"hidden", u"diff", u"held"}) {
    uint32_t cursor = 0;
    core::DirEntryHeader* e = nullptr;
    EXPECT_EQ(ReadMcbDirEntry(v.drive(), 0, dir->inode_number, &cursor, name,
                              std::char_traits<char16_t>::length(name), &e),
              kVeskOk);
    EXPECT_EQ(e, nullptr);
  }
  uint32_t cursor = 0;
  core::DirEntryHeader* e = nullptr;
  // "A" finds "a" through the fold; the cursor comes back as 3, one past ".", ".." and "a".
  ASSERT_EQ(ReadMcbDirEntry(v.drive(), 0, dir->inode_number, &cursor, u"A", 1, &e), kVeskOk);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->inode, a->inode_number);
  EXPECT_EQ(cursor, 3u);
  std::free(e);
  // With the cursor already past "..", a search for ".." is expected to fail with kVeskError
  // rather than answer no entry.
  cursor = 2;
  EXPECT_EQ(ReadMcbDirEntry(v.drive(), 0, dir->inode_number, &cursor, u"..", 2, &e), kVeskError);
  cursor = 0;
  ASSERT_EQ(ReadMcbDirEntry(v.drive(), 0, dir->inode_number, &cursor, u"..", 2, &e), kVeskOk);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->inode, core::kRootInode);
  EXPECT_EQ(e->record_length, 12);
  std::free(e);
  // A file is no directory.
  cursor = 0;
  EXPECT_EQ(ReadMcbDirEntry(v.drive(), 0, a->inode_number, &cursor, nullptr, 0, &e), kVeskError);
  ReleaseMcb(v.drive(), 0, held);  // the last holder frees the detached node
  // "held" came after "diff" in the chain, so once it is freed "diff" is the last child again.
  EXPECT_EQ(dir->last_child, diff);
}

TEST(McbTreeTest, InterleavedListingsEachYieldEveryChildOnce) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  Mcb* dir = v.Create(v.root(), u"d", true);
  ASSERT_NE(dir, nullptr);
  std::vector<std::u16string> expected{u".", u".."};
  // Thirty names "fa0" to "fz0" and then "fa1" to "fd1" (i = 29 gives 'a' + 3 and '0' + 1).
  for (int i = 0; i < 30; ++i) {
    const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                                std::u16string(1, static_cast<char16_t>(u'0' + i / 26));
    ASSERT_NE(v.Create(dir, name, false), nullptr);
    expected.push_back(name);
  }
  // One more listing than the directory keeps resume points for, started
  // at different times and stepped in turn.
  constexpr int kListings = static_cast<int>(Mcb::kListResumes) + 1;
  std::vector<uint32_t> cursors(kListings, 0);
  std::vector<std::vector<std::u16string>> seen(kListings);
  std::vector<bool> ended(kListings, false);
  for (int round = 0; round < 200; ++round) {
    for (int l = 0; l < kListings; ++l) {
      // Listing l starts at round 2 * l, so the listings stand at different positions when later
      // ones begin.
      if (ended[l] || round < 2 * l) continue;
      core::DirEntryHeader* e = nullptr;
      ASSERT_EQ(ReadMcbDirEntry(v.drive(), 0, dir->inode_number, &cursors[l], nullptr, 0, &e),
                kVeskOk);
      if (e == nullptr) {
        ended[l] = true;
        continue;
      }
      seen[l].push_back(NameOf(e));
      std::free(e);
    }
  }
  // Each listing must yield ".", ".." and then every child once, in creation order, even with more
  // listings than the directory keeps resume points for.
  for (int l = 0; l < kListings; ++l) EXPECT_EQ(seen[l], expected) << "listing " << l;
}

TEST(McbTreeTest, RemoveDetachesAHeldNodeAndFreesAFreeOne) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  Mcb* a = v.Create(v.root(), u"a", false);
  Mcb* b = v.Create(v.root(), u"b", false);
  ASSERT_TRUE(a && b);
  const uint32_t a_inode = a->inode_number;
  {
    // The hold ends with this scope; its ReleaseMcb frees the detached node, after which "b" is
    // first in the chain.
    McbHold hold(v.drive(), 0, a);
    RemoveMcb(v.drive(), 0, a);
    EXPECT_TRUE(a->detached());
    EXPECT_EQ(a->name, u":");
    EXPECT_EQ(v.root()->first_child, a);  // still in the chain
    // A detached node stays in its parent's chain but is out of the side table, the name index and
    // path lookups.
    EXPECT_EQ(McbOfInode(v.drive(), 0, a_inode), nullptr);
    EXPECT_EQ(FindChildMcbByName(v.drive(), 0, v.root(), u"a"), nullptr);
    EXPECT_FALSE(FindInodeByPath(v.drive(), 0, u"\\a", nullptr, nullptr));
  }
  EXPECT_EQ(v.root()->first_child, b);  // freed by the release
  const uint32_t b_inode = b->inode_number;
  RemoveMcb(v.drive(), 0, b);
  EXPECT_EQ(v.root()->first_child, nullptr);
  EXPECT_EQ(McbOfInode(v.drive(), 0, b_inode), nullptr);
}

TEST(McbTreeTest, PathsOfDeepNodesFailInsteadOfBeingCut) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  FakeNodes fakes;
  std::vector<Mcb*> chain;
  Mcb* parent = v.root();
  std::u16string path;
  // 128 nested "n" nodes with inodes 5001 to 5128; path holds the full 128-level path "\\n\\n...".
  for (uint32_t level = 1; level <= 128; ++level) {
    parent = fakes.Add(v, parent, u"n", 5000 + level);
    chain.push_back(parent);
    path += u"\\n";
  }
  std::u16string out;
  // chain[126] is 127 levels deep: "H:" plus 127 times "\\n" is 2 + 254 = 256 units and fits;
  // chain[127] needs 258 and fails with an empty result rather than a cut path.
  ASSERT_EQ(GetMcbPath(v.drive(), 0, core::kRootInode, chain[126], &out), kVeskOk);
  EXPECT_EQ(out.size(), 2u + 127 * 2);
  EXPECT_EQ(GetMcbPath(v.drive(), 0, core::kRootInode, chain[127], &out), kVeskError);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(FindInodeByPath(v.drive(), 0, path.substr(0, 127 * 2), nullptr, nullptr));
  EXPECT_FALSE(FindInodeByPath(v.drive(), 0, path, nullptr, nullptr));

  // A buffer one unit too small answers an error and an empty buffer.
  char16_t buffer[kMaxPathUnits];
  // chain[2] is 3 levels deep, so its path "H:\\n\\n\\n" is 8 units and needs 9 with the
  // terminator; a buffer of 8 fails and is left as an empty string.
  ASSERT_EQ(GetMcbPath(v.drive(), 0, core::kRootInode, chain[2], buffer, 9), kVeskOk);
  EXPECT_EQ(std::u16string(buffer), u"H:\\n\\n\\n");
  EXPECT_EQ(GetMcbPath(v.drive(), 0, core::kRootInode, chain[2], buffer, 8), kVeskError);
  EXPECT_EQ(buffer[0], u'\0');
}

TEST(McbTreeTest, LookupsByIdentityAndSpecialFolders) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  // The fourth argument of Create gives the size (only "f" has 1000, the subtree total below) and
  // the fifth the file id (12 finds "f").
  Mcb* dir = v.Create(v.root(), u"d", true, 0, 11);
  Mcb* file = v.Create(dir, u"f", false, 1000, 12);
  Mcb* inbox = v.Create(v.root(), u"Inbox", true, 0, 13);
  ASSERT_TRUE(dir && file && inbox);
  EXPECT_EQ(FindMcbByFileId(v.drive(), 0, 12), file);
  EXPECT_EQ(FindMcbByFileId(v.drive(), 0, 99), nullptr);
  // FindChildMcbByFileId looks only at direct children, so from the root it does not reach "f"
  // under "d".
  EXPECT_EQ(FindChildMcbByFileId(v.drive(), 0, v.root(), 12), nullptr);
  EXPECT_EQ(FindChildMcbByFileId(v.drive(), 0, dir, 12), file);
  file->record->guid[15] = 0x5A;  // the others keep the all-zero GUID
  Guid guid;
  std::memcpy(&guid, file->record->guid, sizeof(guid));
  EXPECT_EQ(FindMcbByFileUuid(v.drive(), 0, guid), file);
  EXPECT_EQ(GetSpecialFolderMcb(v.drive(), 0, kReceivedDocsKind), nullptr);
  // Only once both server flags are set does GetSpecialFolderMcb answer this folder for
  // kReceivedDocsKind.
  inbox->record->server_flags = kServerSpecialFolder | kServerInboxFolder;
  EXPECT_EQ(GetSpecialFolderMcb(v.drive(), 0, kReceivedDocsKind), inbox);
  EXPECT_EQ(GetSpecialFolderMcb(v.drive(), 0, 6), nullptr);
  EXPECT_EQ(GetSubtreeFileSize(v.drive(), 0, v.root()), 1000u);
  // Path names compare under the fold, so "D" matches directory "d".
  EXPECT_TRUE(IsNameOnMcbPath(v.drive(), 0, file, u"D"));
  EXPECT_FALSE(IsNameOnMcbPath(v.drive(), 0, file, u"Inbox"));
  // FindMcbByDrivePath wants the drive prefix; the same path without it finds nothing.
  EXPECT_EQ(FindMcbByDrivePath(v.drive(), 0, u"H:\\D\\F"), file);
  EXPECT_EQ(FindMcbByDrivePath(v.drive(), 0, u"\\d\\f"), nullptr);
  // The name index follows the rename: the new name is found under the fold and the old one is
  // gone.
  RenameMcb(v.drive(), 0, file->record, u"a much longer name than before");
  EXPECT_EQ(file->name, u"a much longer name than before");
  EXPECT_EQ(FindChildMcbByName(v.drive(), 0, dir, u"A MUCH longer name than before"), file);
  EXPECT_EQ(FindChildMcbByName(v.drive(), 0, dir, u"f"), nullptr);
}

TEST(McbTreeTest, LookupsByFileIdFollowChangesAfterTheyWereRemembered) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  Mcb* dir = v.Create(v.root(), u"d", true, 0, 11);
  Mcb* first = v.Create(dir, u"first", false, 0, 21);
  ASSERT_TRUE(dir && first);
  ASSERT_EQ(FindMcbByFileId(v.drive(), 0, 21), first);  // remembered
  // The lookup must go by the record's current file_id, not by the node it answered before.
  first->record->file_id = 22;                          // the id moves to another item
  Mcb* second = v.Create(dir, u"second", false, 0, 21);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(FindMcbByFileId(v.drive(), 0, 21), second);
  EXPECT_EQ(FindMcbByFileId(v.drive(), 0, 22), first);
  RemoveMcb(v.drive(), 0, second);
  EXPECT_EQ(FindMcbByFileId(v.drive(), 0, 21), nullptr);
}

TEST(McbTreeTest, LoadKeepsEntriesThatDoNotLoadAndStopsOnCycles) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  Mcb* dir = v.Create(v.root(), u"d", true);
  Mcb* file = v.Create(dir, u"f", false);
  ASSERT_TRUE(dir && file);
  const uint32_t dir_inode = dir->inode_number;
  const uint32_t file_inode = file->inode_number;
  core::InodeRecord* record = file->record;
  // An entry that names the root again would make the walk loop.
  core::DirEntryHeader loop[2] = {};
  // A second entry under "d" that names the root inode, with the one-unit name "L" copied into the
  // memory after the header.
  loop[0] = {core::kRootInode, 10, 1, 2};
  std::memcpy(&loop[1], u"L", 2);
  ASSERT_EQ(veskAddDiretoryEntry(v.drive(), 0, dir_inode, loop), kVeskOk);
  const uint8_t state = record->state;
  // With its state free, the inode of "f" no longer loads, so the reload counts its entry as
  // unloadable.
  record->state = core::kInodeFree;  // no longer loads

  TreeLoadReport report = v.Reload();
  EXPECT_EQ(report.unloadable_entries, 1u);
  EXPECT_EQ(report.repeated_inodes, 1u);
  // Neither "f" nor the looping entry makes it into the reloaded tree.
  EXPECT_EQ(v.Snapshot(), (std::map<std::u16string, uint32_t>{{u"\\d/", dir_inode}}));
  // The entry is still there for the consistency check.
  core::DirEntryHeader* e = nullptr;
  ASSERT_EQ(veskLookupDirEntryByInodeNo(v.drive(), 0, dir_inode, file_inode, &e), kVeskOk);
  EXPECT_NE(e, nullptr);
  std::free(e);
  // With the state restored, a reload finds "f" again and reports nothing unloadable.
  record->state = state;
  report = v.Reload();
  EXPECT_EQ(report.unloadable_entries, 0u);
  EXPECT_EQ(v.Snapshot().count(u"\\d\\f"), 1u);
}

}  // namespace
}  // namespace vesk::client
