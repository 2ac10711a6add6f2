// The consistency check on crafted broken containers: every repair leaves a
// container in which no name points at a free inode, no entry or block
// belongs to two chains, and the bitmaps and counters match the chains.
#include "core/consistency_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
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

constexpr uint32_t kSlot = 21;

class CheckTest : public ::testing::Test {
 public:  // the damage table's functions work on the fixture
  void SetUp() override {
    FsParams params = SmallParams(kSlot, folder_.path());
    ASSERT_EQ(VeskFormat(&params), kVeskOk);
    ASSERT_EQ(VeskFinishFormat(kSlot, 0, 0), 2u);
    Guid group = TestGroup();
    ASSERT_EQ(veskInitializeFileSystem(&params, cipher_.get(), &group), kVeskOk);
    c_ = FindContainer(kSlot, 0);
    ASSERT_NE(c_, nullptr);
  }
  void TearDown() override { veskUninitializeFileSystem(kSlot, 0, 0, cipher_.get()); }

  // A complete file of `blocks` blocks with data, named in the root.
  uint32_t MakeFile(const std::u16string& name, uint32_t blocks) {
    const uint32_t n = veskCreateInode(kSlot, 0, 0);
    EXPECT_NE(n, kNoInode);
    EXPECT_EQ(veskExpandInode(kSlot, 0, n, static_cast<int32_t>(blocks), 1), kVeskOk);
    InodeRecord* r = c_->inode(n);
    r->size = uint64_t{blocks} * c_->figures.file_block_size;
    r->state = kInodeInUse;
    r->parent_inode = kRootInode;
    Name(kRootInode, n, name);
    return n;
  }
  void Name(uint32_t dir, uint32_t n, const std::u16string& name) {
    std::vector<uint8_t> entry(8 + name.size() * 2);
    DirEntryHeader h{n, 0, static_cast<uint8_t>(name.size()), 1};
    std::memcpy(entry.data(), &h, 8);
    std::memcpy(entry.data() + 8, name.data(), name.size() * 2);
    ASSERT_EQ(
        veskAddDiretoryEntry(kSlot, 0, dir, reinterpret_cast<const DirEntryHeader*>(entry.data())),
        kVeskOk);
  }
  bool Named(uint32_t dir, const std::u16string& name) {
    uint32_t cursor = 0;
    DirEntryHeader* copy = nullptr;
    EXPECT_EQ(veskFindDirEntryByName(kSlot, 0, dir, &cursor, name.data(),
                                     static_cast<uint32_t>(name.size()), &copy),
              kVeskOk);
    std::free(copy);
    return copy != nullptr;
  }
  static std::vector<uint8_t> Content(size_t size, int seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<uint8_t>(i * 13 + seed * 101 + i / 509);
    return bytes;
  }
  // A complete file holding `bytes`, named in the root; every entry's flags
  // become `flags`.
  uint32_t WriteFile(const std::u16string& name, const std::vector<uint8_t>& bytes,
                     uint16_t flags) {
    const uint32_t n = veskCreateInode(kSlot, 0, 0);
    EXPECT_NE(n, kNoInode);
    uint32_t done = 0;
    EXPECT_EQ(veskWriteInode(kSlot, 0, n, 0, 0, static_cast<uint32_t>(bytes.size()), bytes.data(),
                             &done, 0, cipher_.get(), 0),
              kVeskOk);
    c_->inode(n)->state = kInodeInUse;
    c_->inode(n)->parent_inode = kRootInode;
    for (uint32_t at : FileChain(n)) c_->file_ad(at)->flags = flags;
    Name(kRootInode, n, name);
    return n;
  }
  FileAdEntry* Entry(uint32_t n, size_t index) { return c_->file_ad(FileChain(n).at(index)); }
  Bitmap& Stored() { return c_->maps[kFileDataMap].bits; }
  uint32_t FreeBlock() {
    const uint32_t block = Stored().FindClearRun(1, 1);
    EXPECT_NE(block, Bitmap::kNoRun);
    return block;
  }

  std::vector<uint32_t> FileChain(uint32_t n) {
    std::vector<uint32_t> entries;
    for (uint32_t at = c_->inode(n)->first_address; at != 0; at = c_->file_ad(at)->next) {
      entries.push_back(at);
    }
    return entries;
  }

  [[nodiscard]] ResultCode Check(CheckReport* report) {
    EXPECT_EQ(veskLockFileSystemExclusive(kSlot, 0), 1);
    ResultCode result = CheckContainer(*c_, report);
    veskUnlockFileSystemExclusive(kSlot, 0);
    return result;
  }

  // The invariants the check establishes, tested from the records alone.
  void ExpectConsistent() {
    const ContainerFigures& f = c_->figures;
    std::set<uint32_t> inodes = {0, 1, 2};
    std::set<uint32_t> file_ads = {0}, file_data = {0}, dir_ads = {0}, dir_data = {0};
    for (uint32_t n = kRootInode; n < f.inode_count; ++n) {
      const InodeRecord* r = c_->inode(n);
      if (r->state == kInodeFree) continue;
      EXPECT_EQ(Value(r->state), kInodeInUse) << n;
      inodes.insert(n);
      uint32_t count = 0;
      const bool directory = (r->attributes & kAttributeDirectory) != 0;
      for (uint32_t at = r->first_address; at != 0; ++count) {
        ASSERT_LE(count, Value(r->address_count)) << n;
        if (directory) {
          EXPECT_TRUE(dir_ads.insert(at).second) << "directory entry twice: " << at;
          EXPECT_TRUE(dir_data.insert(Value(c_->dir_ad(at)->data_block)).second);
          at = c_->dir_ad(at)->next;
        } else {
          EXPECT_TRUE(file_ads.insert(at).second) << "address entry twice: " << at;
          const FileAdEntry* e = c_->file_ad(at);
          if (e->data_block != 0) {
            EXPECT_TRUE(file_data.insert(Value(e->data_block)).second) << "block twice: " << at;
          }
          at = e->next;
        }
      }
      EXPECT_EQ(count, Value(r->address_count)) << n;
      if (directory) ExpectNamesOfLiveInodes(n);
    }
    auto expect_map = [&](MapIndex m, const std::set<uint32_t>& used, const char* what) {
      const Bitmap& bits = c_->maps[m].bits;
      for (uint32_t i = 0; i < bits.bit_count(); ++i) {
        EXPECT_EQ(bits.Test(i), used.count(i) != 0) << what << " bit " << i;
      }
    };
    expect_map(kInodeMap, inodes, "inode");
    expect_map(kDirAdMap, dir_ads, "directory entry");
    expect_map(kDirDataMap, dir_data, "directory block");
    expect_map(kFileAdMap, file_ads, "address entry");
    expect_map(kFileDataMap, file_data, "data block");
    const SuperBlock* sb = c_->super();
    EXPECT_EQ(Value(sb->free_inodes), f.inode_count - inodes.size());
    EXPECT_EQ(Value(sb->free_dir_entries), f.dir_block_count - (dir_ads.size() - 1));
    EXPECT_EQ(Value(sb->free_file_blocks), sb->file_block_count - (file_ads.size() - 1));
  }
  void ExpectNamesOfLiveInodes(uint32_t dir) {
    uint32_t cursor = 0;
    for (int guard = 0; guard < 1000; ++guard) {
      DirEntryHeader* copy = nullptr;
      ASSERT_EQ(veskFindDirEntryByName(kSlot, 0, dir, &cursor, nullptr, 0, &copy), kVeskOk);
      if (copy == nullptr) return;
      const uint32_t named = copy->inode;
      std::free(copy);
      ASSERT_LT(named, c_->figures.inode_count);
      EXPECT_NE(Value(c_->inode(named)->state), kInodeFree) << "name of free inode " << named;
    }
  }

  TempFolder folder_;
  Cipher cipher_;
  Container* c_ = nullptr;
};

TEST_F(CheckTest, SoundContainerIsLeftAlone) {
  MakeFile(u"a", 2);
  MakeFile(u"b", 3);
  CheckReport report;
  ASSERT_EQ(Check(&report), kVeskOk);
  EXPECT_EQ(report.inodes_deleted + report.chains_cut + report.data_blocks_dropped +
                report.entries_removed + report.bits_set + report.bits_cleared +
                report.counters_fixed,
            0u);
  ExpectConsistent();
}

// Names of free inodes and of inodes the check deletes are removed.
TEST_F(CheckTest, NamesOfFreeAndDeletedInodesAreRemoved) {
  const uint32_t kept = MakeFile(u"kept", 1);
  Name(kRootInode, 77, u"never-created");
  const uint32_t half = veskCreateInode(kSlot, 0, 0);  // state 1
  Name(kRootInode, half, u"half");
  CheckReport report;
  ASSERT_EQ(Check(&report), kVeskOk);
  EXPECT_EQ(report.inodes_deleted, 1u);
  EXPECT_EQ(report.entries_removed, 2u);
  EXPECT_FALSE(Named(kRootInode, u"never-created"));
  EXPECT_FALSE(Named(kRootInode, u"half"));
  EXPECT_TRUE(Named(kRootInode, u"kept"));
  EXPECT_EQ(Value(c_->inode(kRootInode)->entry_count), 3u);  // ".", "..", "kept"
  EXPECT_EQ(Value(c_->inode(kept)->state), kInodeInUse);
  ExpectConsistent();
}

// An inode dropped without its chain (a crash between the two) leaks its
// entries and blocks; the check gives them back.
TEST_F(CheckTest, LeakedEntriesAndBlocksAreFreed) {
  const uint32_t n = MakeFile(u"lost", 4);
  std::memset(c_->inode(n), 0, sizeof(InodeRecord));
  c_->maps[kInodeMap].bits.ClearRun(n, 1);
  CheckReport report;
  ASSERT_EQ(Check(&report), kVeskOk);
  EXPECT_EQ(report.bits_cleared, 8u);  // four entries, four data blocks
  EXPECT_FALSE(Named(kRootInode, u"lost"));
  ExpectConsistent();
}

// Two entries holding one data block, both with changes not yet sent: each
// keeps the bytes it had, in a block of its own, and both files are named;
// the block the damaged entry named before is freed.
TEST_F(CheckTest, CrossLinkedDataBlockIsCopiedForTheSecondFile) {
  const uint32_t a = MakeFile(u"a", 2);
  const uint32_t b = MakeFile(u"b", 2);
  const uint32_t shared = c_->file_ad(FileChain(a)[1])->data_block;
  FileAdEntry* victim = c_->file_ad(FileChain(b)[0]);
  victim->data_block = shared;
  CheckReport report;
  ASSERT_EQ(Check(&report), kVeskOk);
  EXPECT_EQ(report.data_blocks_dropped, 0u);
  EXPECT_EQ(report.doubtful_blocks_kept, 2u);
  EXPECT_EQ(Value(c_->file_ad(FileChain(a)[1])->data_block), shared);
  EXPECT_NE(Value(victim->data_block), shared);
  EXPECT_NE(Value(victim->data_block), 0u);
  EXPECT_NE(victim->flags & kAdAllocated, 0);
  ASSERT_EQ(report.files.size(), 2u);
  EXPECT_EQ(report.files[0].name, "a");
  EXPECT_EQ(report.files[1].name, "b");
  EXPECT_TRUE(c_->maps[kFileDataMap].bits.Test(Value(victim->data_block)));
  EXPECT_TRUE(Named(kRootInode, u"b"));
  ExpectConsistent();
}

// A chain that runs into another file's entries is broken: its inode and
// name go, the other file keeps every entry.
TEST_F(CheckTest, CrossLinkedChainDeletesTheLaterInode) {
  const uint32_t a = MakeFile(u"a", 3);
  const uint32_t b = MakeFile(u"b", 3);
  const std::vector<uint32_t> a_chain = FileChain(a);
  c_->file_ad(FileChain(b)[1])->next = a_chain[1];
  CheckReport report;
  ASSERT_EQ(Check(&report), kVeskOk);
  EXPECT_EQ(Value(c_->inode(b)->state), kInodeFree);
  EXPECT_FALSE(Named(kRootInode, u"b"));
  EXPECT_EQ(FileChain(a), a_chain);
  ExpectConsistent();
}

// From the check's own rules: a size beyond the chain keeps the inode; an
// address count that the walk does not reach deletes it.
TEST_F(CheckTest, ChainLengthRules) {
  const uint32_t growing = MakeFile(u"growing", 2);
  c_->inode(growing)->size = 3 * uint64_t{c_->figures.file_block_size};
  const uint32_t short_chain = MakeFile(u"short", 3);
  c_->file_ad(FileChain(short_chain)[1])->next = 0;
  CheckReport report;
  ASSERT_EQ(Check(&report), kVeskOk);
  EXPECT_EQ(Value(c_->inode(growing)->state), kInodeInUse);
  EXPECT_EQ(Value(c_->inode(short_chain)->state), kInodeFree);
  ExpectConsistent();
}

// A size beyond a chain that broke while growing cuts it to its sound part.
TEST_F(CheckTest, GrowingChainIsCutToItsSoundPart) {
  const uint32_t n = MakeFile(u"growing", 3);
  c_->inode(n)->size = 8 * uint64_t{c_->figures.file_block_size};
  c_->file_ad(FileChain(n)[1])->next = c_->figures.file_ad_count + 5;  // outside the table
  CheckReport report;
  ASSERT_EQ(Check(&report), kVeskOk);
  EXPECT_EQ(report.chains_cut, 1u);
  EXPECT_EQ(Value(c_->inode(n)->address_count), 2u);
  EXPECT_TRUE(Named(kRootInode, u"growing"));
  ExpectConsistent();
}

TEST_F(CheckTest, CountersFollowTheBitmaps) {
  MakeFile(u"a", 2);
  SuperBlock* sb = c_->super();
  sb->free_inodes = 5;
  sb->free_file_blocks = 0;
  sb->free_dir_entries = 1;
  c_->maps[kInodeMap].bits.SetRun(200, 3);  // marked in use, never made
  CheckReport report;
  ASSERT_EQ(Check(&report), kVeskOk);
  EXPECT_EQ(report.counters_fixed, 3u);
  EXPECT_EQ(report.bits_cleared, 3u);
  ExpectConsistent();
  // The freed bits can be had again.
  EXPECT_NE(veskCreateInode(kSlot, 0, 0), kNoInode);
}

// Damaged data-block references of files with real content. After the check
// every block of every file either reads back exactly what was written, or
// fails to read (absent: fetched again), or is a doubtful block kept for
// changes not yet sent, and then its file is named in the report.
TEST_F(CheckTest, DamagedBlockReferencesNeverReadAsAnotherFilesBytes) {
  constexpr uint16_t kClean = kAdAllocated | kAdRemote;  // the server holds it
  constexpr uint16_t kDirty = kAdAllocated | kAdDirty;   // changes not yet sent
  struct Expect {
    uint32_t refetched, kept, lost;
  };
  struct Case {
    const char* what;
    uint16_t a_flags, b_flags;
    // Damages files a and b (two blocks each); the container is this test's.
    void (*damage)(CheckTest* t, uint32_t a, uint32_t b);
    Expect a, b;  // what the report says of each ({0,0,0}: not named)
  };
  const Case cases[] = {
      {"intact", kClean, kDirty, [](CheckTest*, uint32_t, uint32_t) {}, {0, 0, 0}, {0, 0, 0}},
      {"entry names a free block",
       kClean,
       kClean,
       [](CheckTest* t, uint32_t, uint32_t b) { t->Entry(b, 1)->data_block = t->FreeBlock(); },
       {0, 0, 0},
       {1, 0, 0}},
      {"entry names a free block, changes not sent",
       kClean,
       kDirty,
       [](CheckTest* t, uint32_t, uint32_t b) { t->Entry(b, 1)->data_block = t->FreeBlock(); },
       {0, 0, 0},
       {0, 1, 0}},
      {"entry names the free block next to its own, which leaks",
       kClean,
       kClean,
       [](CheckTest* t, uint32_t, uint32_t b) {
         FileAdEntry* e = t->Entry(b, 1);
         const uint32_t next = e->data_block + 1;
         ASSERT_FALSE(t->Stored().Test(next));
         e->data_block = next;
       },
       {0, 0, 0},
       {1, 0, 0}},
      {"entry names another file's block",
       kClean,
       kClean,
       [](CheckTest* t, uint32_t a, uint32_t b) {
         t->Entry(b, 0)->data_block = t->Entry(a, 1)->data_block;
       },
       {1, 0, 0},
       {1, 0, 0}},
      {"entry names another file's block, that file has changes",
       kDirty,
       kClean,
       [](CheckTest* t, uint32_t a, uint32_t b) {
         t->Entry(b, 0)->data_block = t->Entry(a, 1)->data_block;
       },
       {0, 1, 0},
       {1, 0, 0}},
      {"bitmap calls a block in use free",
       kClean,
       kClean,
       [](CheckTest* t, uint32_t a, uint32_t) {
         t->Stored().ClearRun(t->Entry(a, 0)->data_block, 1);
       },
       {1, 0, 0},
       {0, 0, 0}},
      {"entry names a block outside the table",
       kClean,
       kDirty,
       [](CheckTest* t, uint32_t, uint32_t b) {
         t->Entry(b, 0)->data_block = t->c_->figures.file_ad_count + 3;
       },
       {0, 0, 0},
       {0, 0, 1}},
  };
  const uint32_t block_size = c_->figures.file_block_size;
  int serial = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::u16string a_name = u"a" + std::u16string(1, u'0' + serial);
    const std::u16string b_name = u"b" + std::u16string(1, u'0' + serial);
    const std::vector<uint8_t> a_bytes = Content(2 * block_size, 2 * serial + 1);
    const std::vector<uint8_t> b_bytes = Content(2 * block_size, 2 * serial + 2);
    ++serial;
    const uint32_t a = WriteFile(a_name, a_bytes, k.a_flags);
    const uint32_t b = WriteFile(b_name, b_bytes, k.b_flags);
    k.damage(this, a, b);
    CheckReport report;
    ASSERT_EQ(Check(&report), kVeskOk);

    auto expect = [&](uint32_t n, const std::u16string& name, const std::vector<uint8_t>& bytes,
                      const Expect& e) {
      const DamagedFile* named = nullptr;
      for (const DamagedFile& f : report.files) {
        if (f.inode == n) named = &f;
      }
      if (e.refetched + e.kept + e.lost == 0) {
        EXPECT_EQ(named, nullptr) << "named without cause";
      } else {
        ASSERT_NE(named, nullptr) << "not named";
        EXPECT_EQ(named->name, std::string(name.begin(), name.end()));
        EXPECT_EQ(std::memcmp(named->guid, c_->inode(n)->guid, 16), 0);
        EXPECT_EQ(named->blocks_refetched, e.refetched);
        EXPECT_EQ(named->doubtful_blocks_kept, e.kept);
        EXPECT_EQ(named->blocks_lost, e.lost);
      }
      for (uint32_t block = 0; block < 2; ++block) {
        std::vector<uint8_t> back(block_size);
        uint32_t done = 0;
        const ResultCode rc = veskReadInode(kSlot, 0, n, block * block_size, 0, block_size,
                                            back.data(), &done, 0, cipher_.get());
        if (rc != kVeskOk) continue;  // absent: to be fetched again
        if (std::memcmp(back.data(), bytes.data() + uint64_t{block} * block_size, block_size) ==
            0) {
          continue;
        }
        EXPECT_TRUE(named != nullptr && named->doubtful_blocks_kept > 0)
            << "block " << block << " reads other bytes as good";
      }
    };
    expect(a, a_name, a_bytes, k.a);
    expect(b, b_name, b_bytes, k.b);
    ExpectConsistent();
  }
}

}  // namespace
}  // namespace vesk::core
