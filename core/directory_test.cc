// Directories through the exports: record layout, add, delete, find,
// lookups, set-parent, damaged records and the directory cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/container.h"
#include "core/core_test_support.h"
#include "core/dir_records.h"
#include "core/vesk_core.h"

namespace vesk::core {
namespace {

using testing::Cipher;
using testing::SmallParams;
using testing::TempFolder;
using testing::TestGroup;
using testing::Value;

// An entry as the client builds it: header then name.
std::vector<uint8_t> Entry(uint32_t inode, const std::u16string& name, uint8_t type = 1,
                           uint16_t record_length = 0) {
  std::vector<uint8_t> bytes(8 + name.size() * 2);
  DirEntryHeader h{inode, record_length, static_cast<uint8_t>(name.size()), type};
  std::memcpy(bytes.data(), &h, sizeof(h));
  std::memcpy(bytes.data() + 8, name.data(), name.size() * 2);
  return bytes;
}

// A copy handed out, freed with free().
struct Copy {
  DirEntryHeader* p = nullptr;
  ~Copy() { std::free(p); }
  std::u16string name() const {
    std::u16string n(p->name_length, u'\0');
    std::memcpy(n.data(), reinterpret_cast<const uint8_t*>(p) + 8, n.size() * 2);
    return n;
  }
};

class DirectoryTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSlot = 20;

  void SetUp() override { Open(folder_); }
  void TearDown() override { veskUninitializeFileSystem(kSlot, 0, 0, cipher_.get()); }

  void Open(const TempFolder& folder) {
    FsParams params = SmallParams(kSlot, folder.path());
    ASSERT_EQ(VeskFormat(&params), kVeskOk);
    ASSERT_EQ(VeskFinishFormat(kSlot, 0, 0), 2u);
    Guid group = TestGroup();
    ASSERT_EQ(veskInitializeFileSystem(&params, cipher_.get(), &group), kVeskOk);
  }

  InodeRecord* Record(uint32_t n, uint32_t container = 0) {
    InodeRecord* r = nullptr;
    EXPECT_EQ(veskLoadInode(kSlot, container, n, &r), kVeskOk);
    if (r != nullptr) {
      EXPECT_EQ(veskUnloadInode(kSlot, container, n), kVeskOk);
    }
    return r;
  }

  // A new directory under `parent` with its "." and "..", as the client
  // makes one.
  uint32_t MakeDirectory(uint32_t parent = kRootInode, uint32_t container = 0) {
    const uint32_t d = veskCreateInode(kSlot, container, 1);
    EXPECT_NE(d, kNoInode);
    InodeRecord* r = Record(d, container);
    r->attributes = kAttributeDirectory;
    r->state = kInodeInUse;
    EXPECT_EQ(Add(d, Entry(d, u".", 2), container), kVeskOk);
    EXPECT_EQ(Add(d, Entry(parent, u"..", 2), container), kVeskOk);
    return d;
  }

  [[nodiscard]] ResultCode Add(uint32_t dir, const std::vector<uint8_t>& entry,
                               uint32_t container = 0) {
    return veskAddDiretoryEntry(kSlot, container, dir,
                                reinterpret_cast<const DirEntryHeader*>(entry.data()));
  }
  [[nodiscard]] ResultCode Delete(uint32_t dir, uint32_t inode, uint32_t container = 0) {
    return veskDeleteDiretoryEntry(kSlot, container, dir, &inode);
  }
  [[nodiscard]] ResultCode Find(uint32_t dir, const std::u16string& name, Copy* copy,
                                uint32_t* cursor = nullptr, uint32_t container = 0) {
    uint32_t start = 0;
    return veskFindDirEntryByName(kSlot, container, dir, cursor != nullptr ? cursor : &start,
                                  name.data(), static_cast<uint32_t>(name.size()), &copy->p);
  }

  // The bytes of directory block `index` of `dir`, in the mapped view.
  uint8_t* Block(uint32_t dir, uint32_t index, uint32_t container = 0) {
    Container* c = FindContainer(kSlot, container);
    uint32_t at = Record(dir, container)->first_address;
    for (uint32_t i = 0; i < index; ++i) at = c->dir_ad(at)->next;
    return c->dir_block(c->dir_ad(at)->data_block);
  }
  static DirEntryHeader HeaderAt(const uint8_t* block, uint32_t at) {
    DirEntryHeader h;
    std::memcpy(&h, block + at, sizeof(h));
    return h;
  }

  TempFolder folder_;
  Cipher cipher_;
};

// "." takes the empty record, ".." splits off it, and a new entry splits
// "..": lengths 10, 12 and the rest of the block.
TEST_F(DirectoryTest, NewDirectoryLayout) {
  const uint32_t d = MakeDirectory();
  const uint8_t* block = Block(d, 0);
  EXPECT_EQ(HeaderAt(block, 0).record_length, 10);
  EXPECT_EQ(HeaderAt(block, 10).record_length, 502);
  ASSERT_EQ(Add(d, Entry(40, u"abc")), kVeskOk);
  EXPECT_EQ(HeaderAt(block, 10).record_length, 12);
  const DirEntryHeader added = HeaderAt(block, 22);
  EXPECT_EQ(added.inode, 40u);
  EXPECT_EQ(added.record_length, 490);
  EXPECT_EQ(added.name_length, 3);
  const InodeRecord* r = Record(d);
  EXPECT_EQ(Value(r->entry_count), 3u);
  EXPECT_EQ(Value(r->change_counter), 3u);
  EXPECT_EQ(Value(r->size), 512u);
}

// Names fill a block exactly; 252 units is the longest name (8 + 504 bytes
// is one whole block), 253 is refused without a change; the caller's record
// length is ignored.
TEST_F(DirectoryTest, NameLengthsAndExactFill) {
  const uint32_t d = MakeDirectory();
  // ".." leaves 490 bytes: a name of 241 units fills the block exactly.
  ASSERT_EQ(Add(d, Entry(50, std::u16string(241, u'a'), 1, 7)), kVeskOk);
  EXPECT_EQ(HeaderAt(Block(d, 0), 22).record_length, 490);
  EXPECT_EQ(Value(Record(d)->address_count), 1u);
  ASSERT_EQ(Add(d, Entry(51, std::u16string(252, u'b'), 1, 60000)), kVeskOk);
  EXPECT_EQ(Value(Record(d)->address_count), 2u);
  EXPECT_EQ(HeaderAt(Block(d, 1), 0).record_length, 512);
  EXPECT_EQ(Value(Record(d)->size), 1024u);

  const InodeRecord before = *Record(d);
  EXPECT_EQ(Add(d, Entry(52, std::u16string(253, u'c'))), kVeskError);
  EXPECT_EQ(Add(d, Entry(52, u"")), kVeskError);
  EXPECT_EQ(Add(d, Entry(0, u"zero")), kVeskError);
  EXPECT_EQ(Add(d, Entry(52, u"bad type", 9)), kVeskError);
  EXPECT_EQ(std::memcmp(Record(d), &before, sizeof(before)), 0);

  Copy found;
  ASSERT_EQ(Find(d, std::u16string(252, u'B'), &found), kVeskOk);
  ASSERT_NE(found.p, nullptr);
  EXPECT_EQ(found.p->inode, 51u);
  EXPECT_EQ(found.name(), std::u16string(252, u'b'));
  // The copy ends with a zero unit after the name.
  EXPECT_EQ(reinterpret_cast<const char16_t*>(reinterpret_cast<uint8_t*>(found.p) + 8)[252], 0);
}

// The first record of a block is emptied, a later one merged into the record
// before it; an emptied record is reused by a name that fits.
TEST_F(DirectoryTest, DeleteEmptiesOrMergesAndAddReuses) {
  const uint32_t d = MakeDirectory();
  ASSERT_EQ(Add(d, Entry(60, std::u16string(241, u'a'))), kVeskOk);  // fills block 0
  ASSERT_EQ(Add(d, Entry(61, u"first")), kVeskOk);                   // starts block 1
  ASSERT_EQ(Add(d, Entry(62, u"second")), kVeskOk);
  const uint8_t* block1 = Block(d, 1);
  EXPECT_EQ(HeaderAt(block1, 0).record_length, 18);

  ASSERT_EQ(Delete(d, 62), kVeskOk);  // merged into "first"
  EXPECT_EQ(HeaderAt(block1, 0).record_length, 512);
  ASSERT_EQ(Delete(d, 61), kVeskOk);  // starts the block: emptied
  EXPECT_EQ(HeaderAt(block1, 0).inode, 0u);
  EXPECT_EQ(HeaderAt(block1, 0).record_length, 512);
  EXPECT_EQ(Value(Record(d)->entry_count), 3u);

  const InodeRecord before = *Record(d);
  EXPECT_EQ(Delete(d, 99), kVeskError);
  EXPECT_EQ(std::memcmp(Record(d), &before, sizeof(before)), 0);

  ASSERT_EQ(Add(d, Entry(63, u"reused")), kVeskOk);
  EXPECT_EQ(HeaderAt(block1, 0).inode, 63u);
  EXPECT_EQ(HeaderAt(block1, 0).record_length, 512);  // keeps the whole record
  EXPECT_EQ(Value(Record(d)->address_count), 2u);
  Copy gone;
  ASSERT_EQ(Find(d, u"second", &gone), kVeskOk);
  EXPECT_EQ(gone.p, nullptr);
}

// Name length 0 lists every entry in order, the cursor moving past each.
TEST_F(DirectoryTest, CursorWalksEntriesInOrder) {
  const uint32_t d = MakeDirectory();
  const std::u16string names[] = {u"one", u"two", std::u16string(200, u'x'), u"four"};
  for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(Add(d, Entry(70 + i, names[i])), kVeskOk);
  std::vector<std::u16string> seen;
  uint32_t cursor = 0;
  for (;;) {
    Copy copy;
    ASSERT_EQ(veskFindDirEntryByName(kSlot, 0, d, &cursor, nullptr, 0, &copy.p), kVeskOk);
    if (copy.p == nullptr) break;
    seen.push_back(copy.name());
    ASSERT_LT(seen.size(), 10u);
  }
  const std::vector<std::u16string> expected = {u".", u"..", u"one", u"two", names[2], u"four"};
  EXPECT_EQ(seen, expected);
  // A cursor inside a record is refused.
  cursor = 3;
  Copy copy;
  EXPECT_EQ(veskFindDirEntryByName(kSlot, 0, d, &cursor, nullptr, 0, &copy.p), kVeskError);
  EXPECT_EQ(copy.p, nullptr);
}

TEST_F(DirectoryTest, FindFoldsAsciiCaseOnly) {
  const uint32_t d = MakeDirectory();
  ASSERT_EQ(Add(d, Entry(80, u"ReadMe.txt")), kVeskOk);
  ASSERT_EQ(Add(d, Entry(81, u"\u00C4rger")), kVeskOk);
  struct Case {
    std::u16string name;
    uint32_t inode;  // 0: no match
  } cases[] = {{u"readme.TXT", 80}, {u"README.TXT", 80}, {u"readme.tx", 0},
               {u"\u00C4RGER", 81}, {u"\u00E4rger", 0},  {u"\u00C4rger", 81}};
  for (const Case& c : cases) {
    Copy copy;
    ASSERT_EQ(Find(d, c.name, &copy), kVeskOk);
    EXPECT_EQ(copy.p == nullptr ? 0u : copy.p->inode, c.inode);
  }
  Copy file;
  uint32_t cursor = 0;
  EXPECT_EQ(veskFindDirEntryByName(kSlot, 0, 80, &cursor, u"x", 1, &file.p), kVeskError);
}

// The kernel does not refuse a second entry of a name; repeated searches
// (served from the name index after the first) find them in directory order
// from the cursor, also across blocks.
TEST_F(DirectoryTest, RepeatedSearchesFindEveryEntryOfANameFromTheCursor) {
  const uint32_t d = MakeDirectory();
  for (uint32_t i = 0; i < 40; ++i) {
    ASSERT_EQ(Add(d, Entry(200 + i, u"entry-" + std::u16string(1, u'a' + i % 26) +
                                        std::u16string(20, u'.'))),
              kVeskOk);
  }
  ASSERT_EQ(Add(d, Entry(300, u"Twice")), kVeskOk);
  ASSERT_GT(Value(Record(d)->address_count), 2u);
  for (int round = 0; round < 3; ++round) {
    uint32_t cursor = 0;
    std::vector<uint32_t> seen;
    for (;;) {
      Copy copy;
      ASSERT_EQ(Find(d, u"ENTRY-C" + std::u16string(20, u'.'), &copy, &cursor), kVeskOk);
      if (copy.p == nullptr) break;
      seen.push_back(copy.p->inode);
      ASSERT_LT(seen.size(), 10u);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{202, 228}));
    Copy other;
    ASSERT_EQ(Find(d, u"twice", &other), kVeskOk);
    ASSERT_NE(other.p, nullptr);
    EXPECT_EQ(other.p->inode, 300u);
    if (round == 1) {  // a change between searches: the index is built anew
      ASSERT_EQ(Add(d, Entry(301, u"entry-c" + std::u16string(20, u'.'))), kVeskOk);
      ASSERT_EQ(Delete(d, 301), kVeskOk);
    }
  }
}

TEST_F(DirectoryTest, LookupsByInodeAndFileId) {
  const uint32_t d = MakeDirectory();
  const uint32_t child = veskCreateInode(kSlot, 0, 0);
  Record(child)->file_id = 0x1122334455667788ull;
  ASSERT_EQ(Add(d, Entry(child, u"child")), kVeskOk);
  Copy by_inode;
  ASSERT_EQ(veskLookupDirEntryByInodeNo(kSlot, 0, d, child, &by_inode.p), kVeskOk);
  ASSERT_NE(by_inode.p, nullptr);
  EXPECT_EQ(by_inode.name(), u"child");
  Copy by_id;
  ASSERT_EQ(veskLookupDirEntryByGuid(kSlot, 0, d, 0x55667788, 0x11223344, &by_id.p), kVeskOk);
  ASSERT_NE(by_id.p, nullptr);
  EXPECT_EQ(by_id.p->inode, child);
  Copy none;
  ASSERT_EQ(veskLookupDirEntryByGuid(kSlot, 0, d, 0x55667788, 0, &none.p), kVeskOk);
  EXPECT_EQ(none.p, nullptr);
}

// The two containers of a slot have directories of their own.
TEST_F(DirectoryTest, ContainersDoNotShareDirectories) {
  ASSERT_EQ(Add(kRootInode, Entry(90, u"only-in-diff"), 1), kVeskOk);
  Copy in_master;
  ASSERT_EQ(Find(kRootInode, u"only-in-diff", &in_master), kVeskOk);
  EXPECT_EQ(in_master.p, nullptr);
  Copy in_diff;
  uint32_t cursor = 0;
  ASSERT_EQ(Find(kRootInode, u"only-in-diff", &in_diff, &cursor, 1), kVeskOk);
  EXPECT_NE(in_diff.p, nullptr);
}

// A damaged record makes every operation answer kVeskError and change
// nothing; no walk loops on it.
TEST_F(DirectoryTest, DamagedRecordsAreRefusedUntouched) {
  struct Damage {
    const char* what;
    DirEntryHeader header;  // written over the entry at offset 22
  } cases[] = {
      {"length 0 with an inode", {100, 0, 3, 1}},
      {"length past the block", {100, 492, 3, 1}},
      {"length below a header", {100, 6, 0, 1}},
      {"odd length", {100, 15, 3, 1}},
      {"name longer than the record", {100, 490, 250, 1}},
  };
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.what);
    const uint32_t d = MakeDirectory();
    ASSERT_EQ(Add(d, Entry(100, u"abc")), kVeskOk);
    uint8_t* block = Block(d, 0);
    std::memcpy(block + 22, &damage.header, sizeof(damage.header));
    const std::vector<uint8_t> bytes(block, block + 512);
    const InodeRecord before = *Record(d);

    EXPECT_EQ(Add(d, Entry(101, std::u16string(100, u'n'))), kVeskError);
    EXPECT_EQ(Delete(d, 100), kVeskError);
    for (int search = 0; search < 3; ++search) {  // a walk, then the name index
      Copy found;
      EXPECT_EQ(Find(d, u"zzz", &found), kVeskError);
      EXPECT_EQ(found.p, nullptr);
    }
    Copy looked;
    EXPECT_EQ(veskLookupDirEntryByInodeNo(kSlot, 0, d, 12345, &looked.p), kVeskError);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 512), bytes);
    EXPECT_EQ(std::memcmp(Record(d), &before, sizeof(before)), 0);
  }
}

// Inode 0 with length 0 ends the directory for a search, which changes
// nothing (not even the size); a change refuses it.
TEST_F(DirectoryTest, EndMarkEndsSearchesWithoutARepair) {
  const uint32_t d = MakeDirectory();
  ASSERT_EQ(Add(d, Entry(110, u"abc")), kVeskOk);
  uint8_t* block = Block(d, 0);
  const DirEntryHeader end{0, 0, 0, 0};
  std::memcpy(block + 22, &end, sizeof(end));
  const InodeRecord before = *Record(d);
  Copy found;
  EXPECT_EQ(Find(d, u"abc", &found), kVeskOk);
  EXPECT_EQ(found.p, nullptr);
  Copy dot_dot;
  EXPECT_EQ(Find(d, u"..", &dot_dot), kVeskOk);
  EXPECT_NE(dot_dot.p, nullptr);
  EXPECT_EQ(Add(d, Entry(111, std::u16string(240, u'q'))), kVeskError);
  EXPECT_EQ(std::memcmp(Record(d), &before, sizeof(before)), 0);
}

TEST_F(DirectoryTest, ExportsRefuseAClosedSlotAndBadArguments) {
  const std::vector<uint8_t> entry = Entry(140, u"x");
  const auto* header = reinterpret_cast<const DirEntryHeader*>(entry.data());
  uint32_t cursor = 0;
  uint32_t inode = 140;
  DirEntryHeader* copy = reinterpret_cast<DirEntryHeader*>(&cursor);  // must be reset
  EXPECT_EQ(veskFindDirEntryByName(kSlot, 2, kRootInode, &cursor, u"x", 1, &copy), kVeskError);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(veskAddDiretoryEntry(kSlot, 0, kRootInode, nullptr), kVeskError);
  EXPECT_EQ(veskDeleteDiretoryEntry(kSlot, 0, kRootInode, nullptr), kVeskError);
  EXPECT_EQ(veskFindDirEntryByName(kSlot, 0, kRootInode, nullptr, u"x", 1, &copy), kVeskError);
  EXPECT_EQ(veskFindDirEntryByName(kSlot, 0, kRootInode, &cursor, nullptr, 1, &copy), kVeskError);
  EXPECT_EQ(veskAddDiretoryEntry(kSlot, 0, 999999, header), kVeskError);
  ASSERT_EQ(veskUninitializeFileSystem(kSlot, 0, 0, cipher_.get()), 2u);
  EXPECT_EQ(veskAddDiretoryEntry(kSlot, 0, kRootInode, header), kVeskError);
  EXPECT_EQ(veskDeleteDiretoryEntry(kSlot, 0, kRootInode, &inode), kVeskError);
  EXPECT_EQ(veskFindDirEntryByName(kSlot, 0, kRootInode, &cursor, u"x", 1, &copy), kVeskError);
  EXPECT_EQ(veskLookupDirEntryByInodeNo(kSlot, 0, kRootInode, 2, &copy), kVeskError);
  EXPECT_EQ(veskLookupDirEntryByGuid(kSlot, 1, kRootInode, 0, 0, &copy), kVeskError);
  EXPECT_EQ(copy, nullptr);
  veskSetParentDir(kSlot, 0, kRootInode, kRootInode);  // no status, no fault
}

// ---- The cache never serves a directory that changed ----------------------

TEST_F(DirectoryTest, CacheFollowsSetParent) {
  const uint32_t d = MakeDirectory(kRootInode);
  Copy first;
  ASSERT_EQ(Find(d, u"..", &first), kVeskOk);
  ASSERT_NE(first.p, nullptr);
  EXPECT_EQ(first.p->inode, kRootInode);
  const uint32_t new_parent = MakeDirectory();
  veskSetParentDir(kSlot, 0, d, new_parent);
  Copy moved;
  ASSERT_EQ(Find(d, u"..", &moved), kVeskOk);
  ASSERT_NE(moved.p, nullptr);
  EXPECT_EQ(moved.p->inode, new_parent);
}

TEST_F(DirectoryTest, CacheFollowsTruncateAndRecreation) {
  const uint32_t d = MakeDirectory();
  ASSERT_EQ(Add(d, Entry(120, u"kept?")), kVeskOk);
  Copy cached;
  ASSERT_EQ(Find(d, u"kept?", &cached), kVeskOk);
  ASSERT_NE(cached.p, nullptr);
  // The client removes a directory: whole chain, then the inode. The same
  // number comes back with the same counters but other contents.
  ASSERT_EQ(veskTruncateInode(kSlot, 0, d, 1), kVeskOk);
  Copy after_truncate;
  ASSERT_EQ(Find(d, u"kept?", &after_truncate), kVeskOk);
  EXPECT_EQ(after_truncate.p, nullptr);
  ASSERT_EQ(veskDeleteInode(kSlot, 0, d), kVeskOk);
  const uint32_t again = MakeDirectory();
  ASSERT_EQ(again, d);
  ASSERT_EQ(Add(d, Entry(121, u"other")), kVeskOk);
  Copy recreated;
  ASSERT_EQ(Find(d, u"kept?", &recreated), kVeskOk);
  EXPECT_EQ(recreated.p, nullptr);
}

TEST_F(DirectoryTest, CacheFollowsCloseAndReformat) {
  ASSERT_EQ(Add(kRootInode, Entry(130, u"before")), kVeskOk);
  Copy cached;
  ASSERT_EQ(Find(kRootInode, u"before", &cached), kVeskOk);
  ASSERT_NE(cached.p, nullptr);
  // A fresh volume in the same slot: same root, same counters as before the
  // add, so only the close tells the cache.
  ASSERT_EQ(veskUninitializeFileSystem(kSlot, 0, 1, cipher_.get()), 2u);
  TempFolder other;
  Open(other);
  ASSERT_EQ(Add(kRootInode, Entry(131, u"after!")), kVeskOk);
  Copy stale;
  ASSERT_EQ(Find(kRootInode, u"before", &stale), kVeskOk);
  EXPECT_EQ(stale.p, nullptr);
}

}  // namespace
}  // namespace vesk::core
