// The per-inode block index against the chain itself: after grows, cuts,
// deletes, reuse of inode numbers and chains changed behind the kernel's
// back, every block is found at the entry a walk of the chain finds.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/consistency_check.h"
#include "core/container.h"
#include "core/core_data_test_support.h"
#include "core/data_path.h"

namespace vesk::core {
namespace {

using testing::Value;

// Public, so that the steps of the table can reach it.
class BlockIndexTest : public testing::DataVolume {
 public:
  using DataVolume::Chain;
  using DataVolume::Entry;
  using DataVolume::Record;

  void SetUp() override { Open(2048, 4096); }

  BlockIndex& Index() { return FindContainer(kSlot, 0)->block_index; }

  // Every block of `n` through both lookups, and one past the end, against
  // a walk of the chain.
  void ExpectFoundAsWalked(uint32_t n, const std::string& where) {
    const std::vector<uint32_t> chain = Chain(n);
    InodeRecord* r = Record(n);
    ASSERT_EQ(chain.size(), Value(r->address_count)) << where;
    Container& c = *FindContainer(kSlot, 0);
    for (uint32_t b = 0; b < chain.size(); ++b) {
      ASSERT_EQ(veskFileNoToAdBlkNo(kSlot, 0, r, b), chain[b]) << where << " block " << b;
      ASSERT_EQ(FindBlockEntry(c, r, b), chain[b]) << where << " block " << b;
    }
    const uint32_t past = static_cast<uint32_t>(chain.size());
    EXPECT_EQ(FindBlockEntry(c, r, past), 0u) << where;
    if (!chain.empty()) {
      EXPECT_EQ(veskFileNoToAdBlkNo(kSlot, 0, r, past), chain.back()) << where;
    }
  }

  void Grow(uint32_t n, int32_t count) {
    ASSERT_EQ(veskExpandInode(kSlot, 0, n, count, 0), kVeskOk);
  }
  void Cut(uint32_t n, int32_t count) { ASSERT_EQ(veskTruncateInode(kSlot, 0, n, count), kVeskOk); }
  // Deletes `n` (its chain first) and takes the lowest free inode, which is
  // `n` again when it was the lowest.
  uint32_t DeleteAndCreate(uint32_t n) {
    EXPECT_EQ(veskTruncateInode(kSlot, 0, n, INT32_MAX), kVeskOk);
    EXPECT_EQ(veskDeleteInode(kSlot, 0, n), kVeskOk);
    return NewFile();
  }
};

struct Step {
  const char* name;
  void (*run)(BlockIndexTest&, uint32_t a, uint32_t b);
};

TEST_F(BlockIndexTest, LookupsMatchTheWalkAfterEachChainChange) {
  // Each case starts from file a with 20 blocks and file b with 12, both
  // looked up in full (so indexed), then makes one change.
  const Step steps[] = {
      {"grow by one", [](BlockIndexTest& t, uint32_t a, uint32_t) { t.Grow(a, 1); }},
      {"grow by a run", [](BlockIndexTest& t, uint32_t a, uint32_t) { t.Grow(a, 300); }},
      {"grow interleaved with b",
       [](BlockIndexTest& t, uint32_t a, uint32_t b) {
         for (int i = 0; i < 5; ++i) {
           t.Grow(a, 3);
           t.Grow(b, 2);
         }
       }},
      {"cut by one", [](BlockIndexTest& t, uint32_t a, uint32_t) { t.Cut(a, 1); }},
      {"cut below the indexed length",
       [](BlockIndexTest& t, uint32_t a, uint32_t) { t.Cut(a, 15); }},
      {"cut to nothing and grow",
       [](BlockIndexTest& t, uint32_t a, uint32_t) {
         t.Cut(a, 20);
         t.Grow(a, 25);
       }},
      {"cut and grow back to the same length",
       [](BlockIndexTest& t, uint32_t a, uint32_t b) {
         // The freed entries go to b first, so a gets others at the same
         // length: the stamp alone cannot tell.
         t.Cut(a, 6);
         t.Grow(b, 6);
         t.Grow(a, 6);
       }},
      {"delete and reuse the number",
       [](BlockIndexTest& t, uint32_t a, uint32_t b) {
         t.Cut(b, 12);
         ASSERT_EQ(t.DeleteAndCreate(a), a);
         t.Grow(a, 9);
       }},
      {"save of another chain",
       [](BlockIndexTest& t, uint32_t a, uint32_t b) {
         // a takes b's chain and b is left empty, as a move of the blocks.
         InodeRecord copy;
         std::memcpy(&copy, t.Record(a), sizeof(copy));
         const InodeRecord* rb = t.Record(b);
         copy.first_address = rb->first_address;
         copy.last_address = rb->last_address;
         copy.address_count = rb->address_count;
         InodeRecord empty;
         std::memcpy(&empty, rb, sizeof(empty));
         empty.first_address = empty.last_address = empty.address_count = 0;
         ASSERT_EQ(veskSaveInode(kSlot, 0, a, &copy), kVeskOk);
         ASSERT_EQ(veskSaveInode(kSlot, 0, b, &empty), kVeskOk);  // a's old entries leak
       }},
      {"chains swapped behind the kernel's back",
       [](BlockIndexTest& t, uint32_t a, uint32_t b) {
         InodeRecord* ra = t.Record(a);
         InodeRecord* rb = t.Record(b);
         const uint32_t first = ra->first_address, last = ra->last_address,
                        count = ra->address_count;
         ra->first_address = rb->first_address;
         ra->last_address = rb->last_address;
         ra->address_count = rb->address_count;
         rb->first_address = first;
         rb->last_address = last;
         rb->address_count = count;
       }},
      {"consistency check",
       [](BlockIndexTest& t, uint32_t a, uint32_t) {
         // A chain cut by the check behind a link gone bad (a file whose
         // size wants more blocks than it has is cut, not deleted).
         const std::vector<uint32_t> chain = t.Chain(a);
         t.Entry(chain[9])->next = 0;
         t.Record(a)->size = 30 * 4096;
         CheckReport report;
         ASSERT_EQ(CheckContainer(*FindContainer(kSlot, 0), &report), kVeskOk);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint32_t a = NewFile();
    const uint32_t b = NewFile();
    Grow(a, 20);
    Grow(b, 12);
    ExpectFoundAsWalked(a, "before");
    ExpectFoundAsWalked(b, "before");
    step.run(*this, a, b);
    if (HasFatalFailure()) return;
    ExpectFoundAsWalked(a, "after");
    ExpectFoundAsWalked(b, "after");
    for (uint32_t n : {a, b}) {
      ASSERT_EQ(veskTruncateInode(kSlot, 0, n, INT32_MAX), kVeskOk);
      ASSERT_EQ(veskDeleteInode(kSlot, 0, n), kVeskOk);
    }
  }
}

TEST_F(BlockIndexTest, LongChainsAreIndexedAndShortOnesWalked) {
  const uint32_t long_file = NewFile();
  const uint32_t short_file = NewFile();
  Grow(long_file, BlockIndex::kMinIndexedChain);
  Grow(short_file, BlockIndex::kMinIndexedChain - 1);
  ExpectFoundAsWalked(short_file, "short");
  EXPECT_EQ(Index().IndexedInodes(), 0u);
  ExpectFoundAsWalked(long_file, "long");
  EXPECT_EQ(Index().IndexedInodes(), 1u);
  // A copy of the record is searched, never indexed as the stored one.
  InodeRecord copy;
  std::memcpy(&copy, Record(short_file), sizeof(copy));
  ASSERT_EQ(veskExpandInode(kSlot, 0, short_file, 5, 0), kVeskOk);
  const std::vector<uint32_t> chain = Chain(short_file);
  for (uint32_t b = 0; b < chain.size() - 5; ++b) {
    EXPECT_EQ(veskFileNoToAdBlkNo(kSlot, 0, &copy, b), chain[b]);
  }
  EXPECT_EQ(Index().IndexedInodes(), 1u);
  Cut(long_file, INT32_MAX);
  ASSERT_EQ(veskDeleteInode(kSlot, 0, long_file), kVeskOk);
  EXPECT_EQ(Index().IndexedInodes(), 0u);
}

TEST_F(BlockIndexTest, RandomChangesOfSeveralFilesKeepLookupsRight) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<uint32_t> files;
  for (int i = 0; i < 5; ++i) files.push_back(NewFile());
  for (int step = 0; step < 600; ++step) {
    const size_t which = random() % files.size();
    const uint32_t n = files[which];
    const uint32_t count = Value(Record(n)->address_count);
    switch (random() % 6) {
      case 0:
      case 1:
        if (Value(Super()->free_file_blocks) > 200) Grow(n, 1 + random() % 60);
        break;
      case 2:
        Cut(n, 1 + random() % 20);
        break;
      case 3:
        files[which] = DeleteAndCreate(n);
        break;
      default: {
        // A few lookups between changes, so indexes are built mid-way.
        InodeRecord* r = Record(n);
        const std::vector<uint32_t> chain = Chain(n);
        for (int i = 0; i < 4 && count > 0; ++i) {
          const uint32_t b = random() % count;
          ASSERT_EQ(veskFileNoToAdBlkNo(kSlot, 0, r, b), chain[b]) << "step " << step;
        }
        break;
      }
    }
    if (HasFatalFailure()) return;
    if (step % 50 == 49) {
      for (uint32_t f : files) ExpectFoundAsWalked(f, "step " + std::to_string(step));
    }
  }
  for (uint32_t f : files) ExpectFoundAsWalked(f, "end");
}

}  // namespace
}  // namespace vesk::core
