/*
 * Exercises the namespace operations on a TreeVolume: items are made through v.Create, the
 * operations are called directly, and the results are checked in three places. The in-memory nodes
 * are checked, then the container through free-inode counts and inode loads, then the tree rebuilt
 * by Reload and compared through Snapshot with the one before. NoticeScope captures the shell
 * notices a rename sends. The last test runs many random operations against a model of expected
 * answers and ends with a filesystem check.
 */
#include "client/volume/namespace_ops.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "client/volume/mcb_lookup.h"
#include "client/volume/tree_test_support.h"
#include "platform/shell_notify.h"
#include "platform/testing/shell_notify_recorder.h"

namespace vesk::client {
namespace {

using testing::TreeVolume;

// The super block's free-inode count of container 0. Tests compare it before and after to show
// that a refused create leaves no inode allocated, and that a subtree delete frees one per item.
uint32_t FreeInodes(const TreeVolume& v) {
  core::SuperBlock* super = nullptr;
  EXPECT_EQ(veskLoadSuper(v.drive(), 0, &super), kVeskOk);
  return super->free_inodes;
}

// True when the inode still loads, and then it is unloaded again. This tells a kept inode from a
// freed one.
bool Loads(const TreeVolume& v, uint32_t inode) {
  core::InodeRecord* r = nullptr;
  if (veskLoadInode(v.drive(), 0, inode, &r) != kVeskOk) return false;
  EXPECT_EQ(veskUnloadInode(v.drive(), 0, inode), kVeskOk);
  return true;
}

// Installs the recorder as the shell notifier for the scope. It removes it on destruction, so no
// later notice reaches a destroyed recorder.
class NoticeScope {
 public:
  NoticeScope() { platform::SetShellNotifier(&recorder); }
  ~NoticeScope() { platform::SetShellNotifier(nullptr); }
  platform::ShellNotifyRecorder recorder;
};

// Every name must be refused by both kinds of create and by a rename in place. Afterwards no inode
// may be consumed and the file must keep its name.
TEST(NamespaceOpsTest, HostileNamesAreRefusedWhereTheyEnter) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  Mcb* dir = v.Create(v.root(), u"d", true);
  Mcb* file = v.Create(dir, u"f", false);
  ASSERT_TRUE(dir && file);
  // The NUL name is built with an explicit length of 3; from the literal alone the string would
  // end at 'a'.
  const std::u16string hostile[] = {
      u"",
      u".",
      u"..",
      u"a\\b",
      u"..\\x",
      u"a/b",
      u"c:",
      u"x:y",
      std::u16string(u"a\0b", 3),
      std::u16string(253, u'n'),
  };
  const uint32_t free_before = FreeInodes(v);
  for (const std::u16string& name : hostile) {
    // Streams the length to tell the failing name apart, since some names hold a NUL or are long.
    EXPECT_EQ(v.Create(dir, name, false), nullptr) << name.size();
    EXPECT_EQ(v.Create(dir, name, true), nullptr) << name.size();
    // Source and destination are the same folder, so only the name check can refuse.
    EXPECT_EQ(InternalRenameInode(v.drive(), 0, file->inode_number, dir->inode_number,
                                  dir->inode_number, name),
              kVeskError);
  }
  EXPECT_EQ(FreeInodes(v), free_before);
  EXPECT_EQ(file->name, u"f");
  // The longest name the kernel stores is taken.
  EXPECT_NE(v.Create(dir, std::u16string(252, u'n'), false), nullptr);
}

// A one-unit file gets one address, is in use and has one link. "nAME" equals "Name" under the
// case fold, so it is refused even as a directory.
TEST(NamespaceOpsTest, CreateRefusesAnExistingNameAndSizesFiles) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  Mcb* a = v.Create(v.root(), u"Name", false, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(core::testing::Value(a->record->address_count), 1u);
  EXPECT_EQ(core::testing::Value(a->record->state), core::kInodeInUse);
  EXPECT_EQ(core::testing::Value(a->record->link_count), 1);
  const uint32_t free_before = FreeInodes(v);
  EXPECT_EQ(v.Create(v.root(), u"nAME", true), nullptr);
  EXPECT_EQ(FreeInodes(v), free_before);
  Mcb* empty = v.Create(v.root(), u"empty", false, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(core::testing::Value(empty->record->address_count), 0u);
  // More blocks than the container has: nothing is left behind.
  EXPECT_EQ(v.Create(v.root(), u"huge", false, 1000ull * 262144), nullptr);
  // free_before was read after "Name" was made, so "empty" is the only inode taken since. The
  // failed "huge" create gave its inode back.
  EXPECT_EQ(FreeInodes(v), free_before - 1);
  EXPECT_EQ(FindChildMcbByName(v.drive(), 0, v.root(), u"huge"), nullptr);
}

// The root is not d, so the entry lookup fails and the inode must survive; with the right parent
// the delete succeeds.
TEST(NamespaceOpsTest, DeleteKeepsTheInodeWhenItsEntryStays) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  Mcb* d = v.Create(v.root(), u"d", true);
  Mcb* f = v.Create(d, u"f", false, 5);
  ASSERT_TRUE(d && f);
  const uint32_t inode = f->inode_number;
  // The root holds no entry for it: the delete fails and keeps the inode.
  EXPECT_NE(InternalDeleteInode(v.drive(), 0, core::kRootInode, inode), kVeskOk);
  EXPECT_TRUE(Loads(v, inode));
  EXPECT_EQ(InternalDeleteInode(v.drive(), 0, d->inode_number, inode), kVeskOk);
  EXPECT_FALSE(Loads(v, inode));
}

// top, sub, x and y are four inodes. InternalDeleteTree leaves the nodes in memory, so the result
// is read from a reloaded tree, where nothing remains because the root held only top.
TEST(NamespaceOpsTest, DeleteTreeRemovesEverythingBelowChildrenFirst) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  Mcb* top = v.Create(v.root(), u"top", true);
  Mcb* sub = v.Create(top, u"sub", true);
  ASSERT_TRUE(top && sub && v.Create(sub, u"x", false, 3) && v.Create(top, u"y", false));
  const uint32_t free_before = FreeInodes(v);
  EXPECT_EQ(InternalDeleteTree(v.drive(), 0, top, true), kVeskOk);
  EXPECT_EQ(FreeInodes(v), free_before + 4);
  v.Reload();
  EXPECT_TRUE(v.Snapshot().empty());
}

// "OTHER" matches "Other" under the fold, so it is kVeskItemExisted. "File" is a no-op and 129
// units is refused. None of these three may notify; 128 units succeeds and sends exactly one
// rename notice.
TEST(NamespaceOpsTest, RenameWithinADirectoryAndItsLimits) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  NoticeScope notices;
  Mcb* d = v.Create(v.root(), u"d", true);
  Mcb* f = v.Create(d, u"File", false);
  Mcb* other = v.Create(d, u"Other", false);
  ASSERT_TRUE(d && f && other);
  const uint32_t dir = d->inode_number;
  EXPECT_EQ(InternalRenameInode(v.drive(), 0, f->inode_number, dir, dir, u"OTHER"),
            kVeskItemExisted);
  // The item's own name, spelled the same, changes nothing.
  EXPECT_EQ(InternalRenameInode(v.drive(), 0, f->inode_number, dir, dir, u"File"), kVeskOk);
  EXPECT_EQ(InternalRenameInode(v.drive(), 0, f->inode_number, dir, dir, std::u16string(129, u'x')),
            kVeskError);
  EXPECT_TRUE(notices.recorder.Notices().empty());
  const std::u16string name128(128, u'x');
  ASSERT_EQ(InternalRenameInode(v.drive(), 0, f->inode_number, dir, dir, name128), kVeskOk);
  EXPECT_EQ(f->name, name128);
  // The renaming mark is set only for the duration of the call and must be clear when it returns.
  EXPECT_EQ(f->state_flags.load() & kMcbRenaming, 0);
  const auto seen = notices.recorder.Notices();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event, platform::kShcneRenameItem);
  EXPECT_EQ(seen[0].path1, u"H:\\d\\File");
  EXPECT_EQ(seen[0].path2, u"H:\\d\\" + name128);
  v.Reload();
  EXPECT_EQ(v.Snapshot().count(u"\\d\\" + name128), 1u);
}

// A case-only change rewrites both the entry and the node name. A lookup in another case still
// finds the same node.
TEST(NamespaceOpsTest, CaseOnlyRenameRespellsEntryAndNode) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  NoticeScope notices;
  Mcb* f = v.Create(v.root(), u"a.txt", false);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(InternalRenameInode(v.drive(), 0, f->inode_number, core::kRootInode, core::kRootInode,
                                u"A.txt"),
            kVeskOk);
  EXPECT_EQ(f->name, u"A.txt");
  EXPECT_EQ(FindChildMcbByName(v.drive(), 0, v.root(), u"a.TXT"), f);
  ASSERT_EQ(notices.recorder.Notices().size(), 1u);
  v.Reload();
  EXPECT_EQ(v.Snapshot().count(u"\\A.txt"), 1u);
}

// Odd values are put into m's lock, counter, stamp and flag fields. They survive only if the node
// is moved rather than remade.
TEST(NamespaceOpsTest, MoveKeepsTheNodeItsChildrenAndItsState) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  NoticeScope notices;
  Mcb* a = v.Create(v.root(), u"a", true, 0, 1);
  Mcb* b = v.Create(v.root(), u"b", true, 0, 2);
  Mcb* m = v.Create(a, u"m", true);
  Mcb* child = v.Create(m, u"c", false);
  ASSERT_TRUE(a && b && m && child);
  m->lock_owner = 77;
  m->lock_count = 2;
  m->change_counter = 5;
  m->stamp = 9;
  m->state_flags = kMcbUploading;
  ASSERT_EQ(InternalRenameInode(v.drive(), 0, m->inode_number, a->inode_number, b->inode_number,
                                u"moved"),
            kVeskOk);
  EXPECT_EQ(McbOfInode(v.drive(), 0, m->inode_number), m);
  EXPECT_EQ(m->parent, b);
  EXPECT_EQ(child->parent, m);
  EXPECT_EQ(FindMcbByDrivePath(v.drive(), 0, u"H:\\b\\moved\\c"), child);
  EXPECT_EQ(m->lock_owner.load(), 77u);
  EXPECT_EQ(m->lock_count.load(), 2);
  EXPECT_EQ(m->change_counter.load(), 5u);
  EXPECT_EQ(m->stamp, 9u);
  EXPECT_EQ(m->state_flags.load(), kMcbUploading);
  EXPECT_EQ(core::testing::Value(m->record->parent_inode), b->inode_number);
  // The 2 is the last argument given when b was made; the moved record takes it as its parent's
  // id.
  EXPECT_EQ(core::testing::Value(m->record->parent_file_id), 2u);
  const auto seen = notices.recorder.Notices();
  // A move across folders is told to the shell as a delete at the old path and a create at the new
  // one, not as a rename.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].event, platform::kShcneDelete);
  EXPECT_EQ(seen[0].path1, u"H:\\a\\m");
  EXPECT_EQ(seen[1].event, platform::kShcneCreate);
  EXPECT_EQ(seen[1].path1, u"H:\\b\\moved");
  // The container agrees: "..", the entries and the reloaded tree.
  core::DirEntryHeader* e = nullptr;
  uint32_t cursor = 0;
  // A moved directory's ".." must now name b. The found entry is given back with std::free.
  ASSERT_EQ(veskFindDirEntryByName(v.drive(), 0, m->inode_number, &cursor, u"..", 2, &e), kVeskOk);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->inode, b->inode_number);
  std::free(e);
  const auto before = v.Snapshot();
  v.Reload();
  EXPECT_EQ(v.Snapshot(), before);
}

// Both the item itself and a folder below it are refused as destinations. The tree must be
// unchanged both in memory and after reload.
TEST(NamespaceOpsTest, MoveIntoItselfOrBelowIsRefused) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  Mcb* a = v.Create(v.root(), u"a", true);
  Mcb* below = v.Create(a, u"below", true);
  ASSERT_TRUE(a && below);
  const auto before = v.Snapshot();
  EXPECT_EQ(
      InternalRenameInode(v.drive(), 0, a->inode_number, core::kRootInode, a->inode_number, u"x"),
      kVeskError);
  EXPECT_EQ(InternalRenameInode(v.drive(), 0, a->inode_number, core::kRootInode,
                                below->inode_number, u"x"),
            kVeskError);
  EXPECT_EQ(v.Snapshot(), before);
  v.Reload();
  EXPECT_EQ(v.Snapshot(), before);
}

// The test fills directory blocks so that the move's new 100-unit entry cannot be written, forcing
// a storage failure after the old entry is removed. The entry must then return to s under "f" with
// the node's lock count kept.
TEST(NamespaceOpsTest, AFailedMovePutsTheEntryBack) {
  TreeVolume v(7, 256);
  ASSERT_TRUE(v.ok());
  Mcb* s = v.Create(v.root(), u"s", true);
  Mcb* d = v.Create(v.root(), u"d", true);
  Mcb* x = v.Create(v.root(), u"x", true);
  Mcb* f = v.Create(s, u"f", false);
  ASSERT_TRUE(s && d && x && f);
  ASSERT_NE(v.Create(d, std::u16string(200, u'b'), false), nullptr);  // d's block nearly full
  // Use up every directory block: each of these names fills a block.
  int made = 0;
  // Each name adds two letters from made % 26 and made / 26, which are distinct for every made
  // below 676, so no create fails on a duplicate. ASSERT_LT then shows that the space ran out
  // before the cap of 400.
  while (made < 400 && v.Create(x,
                                std::u16string(240, u'a') + std::u16string(1, u'A' + made % 26) +
                                    std::u16string(1, u'A' + made / 26),
                                false) != nullptr) {
    ++made;
  }
  ASSERT_LT(made, 400);
  f->lock_count = 3;
  const auto before = v.Snapshot();
  const ResultCode r = InternalRenameInode(v.drive(), 0, f->inode_number, s->inode_number,
                                           d->inode_number, std::u16string(100, u'n'));
  EXPECT_NE(r, kVeskOk);
  EXPECT_NE(r, kVeskItemExisted);
  EXPECT_EQ(f->parent, s);
  EXPECT_EQ(f->name, u"f");
  EXPECT_EQ(f->lock_count.load(), 3);
  EXPECT_EQ(core::testing::Value(f->record->state), core::kInodeInUse);
  EXPECT_EQ(v.Snapshot(), before);
  v.Reload();
  EXPECT_EQ(v.Snapshot(), before);
}

// Random creates, renames, moves and deletes; the tree in memory, a model
// kept by the test and the tree reloaded from the containers all agree.
TEST(NamespaceOpsTest, RandomOperationsLeaveTreeAndContainerInStep) {
  // A fixed seed makes every run draw the same operations.
  TreeVolume v(7, 2048);
  ASSERT_TRUE(v.ok());
  std::mt19937 random(20261214);
  std::vector<uint32_t> dirs{core::kRootInode};
  // Gathers every node but the root by depth-first search and picks one uniformly, or returns null
  // when the tree is empty.
  auto pick_node = [&]() -> Mcb* {
    std::vector<Mcb*> all;
    std::vector<Mcb*> stack{v.root()};
    while (!stack.empty()) {
      Mcb* n = stack.back();
      stack.pop_back();
      if (n != v.root()) all.push_back(n);
      for (Mcb* k = n->first_child; k != nullptr; k = k->next_sibling) stack.push_back(k);
    }
    return all.empty() ? nullptr : all[random() % all.size()];
  };
  auto pick_dir = [&]() -> Mcb* {
    for (;;) {
      // While dirs holds only the root, the root is taken. Otherwise one draw in four takes the
      // root, and other draws retry until a directory turns up.
      Mcb* n = dirs.size() == 1 || random() % 4 == 0 ? v.root() : pick_node();
      if (n != nullptr && (n->record->attributes & core::kAttributeDirectory) != 0) return n;
    }
  };
  auto name = [&] {
    // The array has seven units counting the terminator, and % 6 never picks it. Six letters
    // folding to three give only 27 distinct names, so case-differing collisions are frequent.
    const char16_t letters[] = u"aAbBcC";
    std::u16string s;
    for (int i = 0; i < 3; ++i) s.push_back(letters[random() % 6]);
    return s;
  };
  for (int step = 0; step < 400; ++step) {
    // Of every 20 draws, 11 create, 8 rename or move, and 1 deletes a subtree.
    const int op = static_cast<int>(random() % 20);
    if (op < 11) {
      Mcb* parent = pick_dir();
      const std::u16string n = name();
      const bool exists = FindChildMcbByName(v.drive(), 0, parent, n) != nullptr;
      // Drawn one by one: the order of a call's arguments differs between
      // compilers, and the run must be the same with every one.
      const bool directory = random() % 3 == 0;
      const uint64_t size = random() % 8 == 0 ? 1 : 0;
      Mcb* made = v.Create(parent, n, directory, size);
      // A create must fail exactly when the folder already holds the name under the fold.
      EXPECT_EQ(made == nullptr, exists);
      if (made != nullptr && (made->record->attributes & core::kAttributeDirectory) != 0) {
        dirs.push_back(made->inode_number);
      }
    } else if (op < 19) {
      Mcb* item = pick_node();
      if (item == nullptr) continue;
      Mcb* dest = pick_dir();
      const std::u16string n = name();
      bool below = false;
      // Walks from the destination up to the root; below is true when the item is the destination
      // or one of its ancestors. It is checked before the name clash, matching the expected answer
      // order.
      for (Mcb* p = dest; p != v.root(); p = p->parent) below = below || p == item;
      // The item's own entry (the same name, or another spelling of it, in
      // the same folder) does not block the rename.
      Mcb* holder = FindChildMcbByName(v.drive(), 0, dest, n);
      const bool exists = holder != nullptr && holder != item;
      const ResultCode r = InternalRenameInode(v.drive(), 0, item->inode_number,
                                               item->parent->inode_number, dest->inode_number, n);
      EXPECT_EQ(r, below ? kVeskError : exists ? kVeskItemExisted : kVeskOk);
    } else {
      Mcb* item = pick_node();
      if (item == nullptr) continue;
      EXPECT_EQ(InternalDeleteTree(v.drive(), 0, item, true), kVeskOk);
      // InternalDeleteTree leaves the tree, so the test removes the node itself to keep memory in
      // step with the container.
      RemoveMcb(v.drive(), 0, item);
    }
  }
  const auto in_memory = v.Snapshot();
  // More than 50 surviving items show the run built a real tree. The reload must find no bad
  // entries and an identical tree, and the container check must pass.
  EXPECT_GT(in_memory.size(), 50u);
  const TreeLoadReport report = v.Reload();
  EXPECT_EQ(report.unloadable_entries + report.repeated_inodes + report.unreadable_dirs, 0u);
  EXPECT_EQ(v.Snapshot(), in_memory);
  EXPECT_EQ(veskCheckFilesystem(v.drive(), 0), kVeskOk);
}

}  // namespace
}  // namespace vesk::client
