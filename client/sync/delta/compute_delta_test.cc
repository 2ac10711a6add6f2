#include "client/sync/delta/compute_delta.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "client/sync/delta/block_search.h"
#include "client/sync/delta/block_signatures.h"
#include "client/sync/delta/diff_file_reader.h"
#include "client/sync/delta/diff_file_writer.h"
#include "client/sync/delta/equal_blocks.h"
#include "client/sync/delta/test_files.h"
#include "util/vesk_util.h"

namespace vesk::delta {
namespace {

using testing::ApplyEdit;
using testing::Bytes;
using testing::CheckDelta;
using testing::Content;
using testing::Edit;
using testing::MakeContent;

constexpr uint64_t B = kDeltaBlockSize;

BlockDelta Delta(const Bytes& new_file, const Bytes& old_file) {
  BufferSource n(new_file);
  BufferSource o(old_file);
  BlockDelta delta;
  EXPECT_EQ(ComputeBlockDelta(n, o, &delta), kVeskOk);
  return delta;
}

// Writes the diff file and applies it to the old file.
Bytes RoundTrip(const Bytes& new_file, const Bytes& old_file, const BlockDelta& delta) {
  BufferSource n(new_file);
  BufferSource o(old_file);
  BufferSink diff;
  uint64_t diff_size = 0;
  EXPECT_EQ(WriteDeltaDiffFile(delta, n, diff, &diff_size), kVeskOk);
  EXPECT_EQ(diff_size, diff.bytes().size());
  BufferSource d(diff.bytes());
  BufferSink target;
  uint64_t target_size = 0;
  EXPECT_EQ(ApplyDiffFile(o, d, target, ApplyLimits{}, &target_size), kVeskOk);
  EXPECT_EQ(target_size, target.bytes().size());
  return target.bytes();
}

// The property: for every kind of edit on every kind of content, the delta
// keeps its promises and rebuilds the new file exactly from the old one.
struct PropertyCase {
  Edit edit;
  Content content;
};

class DeltaProperty : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(DeltaProperty, RebuildsTheNewFile) {
  const PropertyCase c = GetParam();
  std::mt19937_64 rng(static_cast<uint64_t>(c.edit) * 131 + static_cast<uint64_t>(c.content));
  // Sizes around the interesting bounds: a few bytes, the 64 KiB band of
  // 8-byte blocks, one file block, and several blocks with a short tail.
  const size_t kSizes[] = {0, 1, 7, 9, 4000, 65535, 70000, B - 1, B, B + 1, 3 * B + 12345};
  for (size_t size : kSizes) {
    for (int round = 0; round < 2; ++round) {
      const Bytes old_file = MakeContent(c.content, size, rng);
      const Bytes new_file = ApplyEdit(c.edit, old_file, c.content, rng);
      const BlockDelta delta = Delta(new_file, old_file);
      SCOPED_TRACE(std::string(testing::EditName(c.edit)) + " of " + std::to_string(size) + " to " +
                   std::to_string(new_file.size()));
      EXPECT_EQ(CheckDelta(delta, old_file, new_file), "");
      EXPECT_EQ(RoundTrip(new_file, old_file, delta), new_file);
      EXPECT_EQ(delta.Unchanged(), new_file == old_file);
    }
  }
}

std::vector<PropertyCase> AllCases() {
  std::vector<PropertyCase> cases;
  for (Edit e : {Edit::kAppend, Edit::kPrependByte, Edit::kInsertMiddle, Edit::kScatteredWrites,
                 Edit::kRewrite, Edit::kTruncate, Edit::kExtend, Edit::kDeleteMiddle,
                 Edit::kMoveBlock, Edit::kNone}) {
    for (Content k : {Content::kRandom, Content::kText, Content::kMostlyZero}) {
      cases.push_back({e, k});
    }
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<PropertyCase>& info) {
  static const char* const kContent[] = {"random", "text", "zero"};
  return std::string(testing::EditName(info.param.edit)) + "_" +
         kContent[static_cast<int>(info.param.content)];
}

INSTANTIATE_TEST_SUITE_P(Edits, DeltaProperty, ::testing::ValuesIn(AllCases()), CaseName);

// Shapes of the map for edits whose best delta is known.
TEST(ComputeBlockDelta, AppendToWholeBlocksIsOneRunAndTheTail) {
  std::mt19937_64 rng(1);
  const Bytes old_file = MakeContent(Content::kRandom, 4 * B, rng);
  Bytes new_file = old_file;
  const Bytes tail = MakeContent(Content::kRandom, 1000, rng);
  new_file.insert(new_file.end(), tail.begin(), tail.end());
  const BlockDelta delta = Delta(new_file, old_file);
  EXPECT_EQ(delta.old_runs, (std::vector<OldBlockRun>{{0, 0, 4 * B}}));
  EXPECT_EQ(delta.new_runs, (std::vector<NewDataRun>{{4 * B, 1000}}));
}

TEST(ComputeBlockDelta, PrependToSmallFileFindsTheShiftedBytes) {
  std::mt19937_64 rng(2);
  const Bytes old_file = MakeContent(Content::kRandom, 5000, rng);
  Bytes new_file = old_file;
  new_file.insert(new_file.begin(), 0xAB);
  const BlockDelta delta = Delta(new_file, old_file);
  EXPECT_EQ(delta.old_runs, (std::vector<OldBlockRun>{{0, 1, 5000}}));
  EXPECT_EQ(delta.new_runs, (std::vector<NewDataRun>{{0, 1}}));
}

TEST(ComputeBlockDelta, InsertSendsOnlyTheInsertedBytes) {
  std::mt19937_64 rng(3);
  const Bytes old_file = MakeContent(Content::kRandom, 3 * B, rng);
  Bytes new_file = old_file;
  Bytes mid = MakeContent(Content::kRandom, 777, rng);
  // The inserted bytes differ from the old bytes on both sides of the cut.
  mid.front() = static_cast<uint8_t>(old_file[B + 1234] ^ 0xFF);
  mid.back() = static_cast<uint8_t>(old_file[B + 1233] ^ 0xFF);
  new_file.insert(new_file.begin() + B + 1234, mid.begin(), mid.end());
  const BlockDelta delta = Delta(new_file, old_file);
  EXPECT_EQ(delta.old_runs,
            (std::vector<OldBlockRun>{{0, 0, B + 1234}, {B + 1234, B + 1234 + 777, 2 * B - 1234}}));
  EXPECT_EQ(delta.new_runs, (std::vector<NewDataRun>{{B + 1234, 777}}));
}

// An insert closer to its gap's start than one block length: no window
// fits before it, yet the bytes before it still match where they stand.
TEST(ComputeBlockDelta, InsertNearAGapStartKeepsTheBytesBeforeIt) {
  std::mt19937_64 rng(12);
  const Bytes old_file = MakeContent(Content::kRandom, 4 * B, rng);
  Bytes new_file = old_file;
  Bytes mid = MakeContent(Content::kRandom, 1000, rng);
  mid.front() = static_cast<uint8_t>(old_file[2 * B + 100] ^ 0xFF);
  mid.back() = static_cast<uint8_t>(old_file[2 * B + 99] ^ 0xFF);
  new_file.insert(new_file.begin() + 2 * B + 100, mid.begin(), mid.end());
  const BlockDelta delta = Delta(new_file, old_file);
  EXPECT_EQ(delta.old_runs, (std::vector<OldBlockRun>{{0, 0, 2 * B + 100},
                                                      {2 * B + 100, 2 * B + 1100, 2 * B - 100}}));
  EXPECT_EQ(delta.new_runs, (std::vector<NewDataRun>{{2 * B + 100, 1000}}));
}

TEST(ComputeBlockDelta, NothingInCommonIsOneNewRun) {
  std::mt19937_64 rng(4);
  const Bytes old_file = MakeContent(Content::kRandom, 100000, rng);
  const Bytes new_file = MakeContent(Content::kRandom, 90000, rng);
  const BlockDelta delta = Delta(new_file, old_file);
  EXPECT_TRUE(delta.old_runs.empty());
  EXPECT_EQ(delta.new_runs, (std::vector<NewDataRun>{{0, 90000}}));
}

// Every block equal and the file shorter: the runs describe the new length,
// so the shorter file is rebuilt (and not an empty one), and it is a change.
TEST(ComputeBlockDelta, TruncatedFileKeepsItsRuns) {
  std::mt19937_64 rng(5);
  const Bytes old_file = MakeContent(Content::kRandom, 3 * B, rng);
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, B, 2 * B + 5}) {
    const Bytes new_file(old_file.begin(), old_file.begin() + static_cast<ptrdiff_t>(size));
    const BlockDelta delta = Delta(new_file, old_file);
    EXPECT_FALSE(delta.Unchanged()) << size;
    EXPECT_TRUE(delta.new_runs.empty()) << size;
    if (size > 0) {
      EXPECT_EQ(delta.old_runs, (std::vector<OldBlockRun>{{0, 0, size}})) << size;
    }
    EXPECT_EQ(RoundTrip(new_file, old_file, delta), new_file) << size;
  }
}

TEST(WriteDiffFile, UnchangedFileWritesNothing) {
  std::mt19937_64 rng(6);
  for (uint64_t size : {uint64_t{0}, uint64_t{100}, 2 * B, 2 * B + 3}) {
    const Bytes file = MakeContent(Content::kRandom, size, rng);
    const Bytes copy = file;
    BufferSource n(file);
    BufferSource o(copy);
    BufferSink diff;
    uint64_t diff_size = 99;
    EXPECT_EQ(WriteDiffFile(n, o, diff, &diff_size), kVeskOk);
    EXPECT_EQ(diff_size, 0u);
    EXPECT_FALSE(diff.finished());
    EXPECT_TRUE(diff.bytes().empty());
  }
}

// The file layout, byte for byte, for a delta with no old run.
TEST(WriteDiffFile, NoOldRunHoldsTheWholeFileAfterTheMap) {
  const Bytes old_file = {1, 2, 3};
  const Bytes new_file = {9, 8, 7, 6};
  BufferSource n(new_file);
  BufferSource o(old_file);
  BufferSink diff;
  uint64_t diff_size = 0;
  ASSERT_EQ(WriteDiffFile(n, o, diff, &diff_size), kVeskOk);
  // Map: News (field 2) holding NewOffset 0 and BlkLen 4.
  const Bytes expected = {'0',  '0',  '0',  '0',  '0',  '0',  '0', '0', '0', '6',
                          0x12, 0x04, 0x08, 0x00, 0x10, 0x04, 9,   8,   7,   6};
  EXPECT_EQ(diff.bytes(), expected);
  EXPECT_EQ(diff_size, expected.size());
  EXPECT_TRUE(diff.finished());
}

// A tiny old region gives tiny blocks, which a long repetitive gap would
// match everywhere: each old block serves one run at most, and a run too
// short to pay for its map entries stays new data.
TEST(ComputeBlockDelta, RepetitiveGapCannotMultiplyRuns) {
  std::mt19937_64 rng(11);
  struct Case {
    const char* name;
    Bytes old_file;
    std::vector<OldBlockRun> runs;
  };
  Bytes one_byte_tail = MakeContent(Content::kRandom, B + 1, rng);
  one_byte_tail.back() = 0;  // block length 1 over the last byte, a zero
  Bytes short_zero_stretches = MakeContent(Content::kRandom, 4008, rng);
  for (size_t i = 12; i + 12 <= short_zero_stretches.size(); i += 24) {
    std::fill_n(short_zero_stretches.begin() + static_cast<ptrdiff_t>(i), 12, 0);
  }
  const Case kCases[] = {
      {"one-byte region", one_byte_tail, {{0, 0, B}}},
      {"short zero stretches", short_zero_stretches, {{0, 0, 4008}}},
  };
  for (const Case& c : kCases) {
    Bytes new_file = c.old_file;
    new_file.resize(new_file.size() + (2 << 20), 0);
    const BlockDelta delta = Delta(new_file, c.old_file);
    EXPECT_EQ(delta.old_runs, c.runs) << c.name;
    EXPECT_EQ(delta.new_runs.size(), 1u) << c.name;
    EXPECT_EQ(CheckDelta(delta, c.old_file, new_file), "") << c.name;
  }
}

// A region of 512 MiB or more has no block length: what its head and tail
// do not match where they stand is sent as new data, with no search and no
// division by zero.
TEST(ComputeBlockDelta, RegionOf512MiBIsNewData) {
  const uint64_t size = uint64_t{512} << 20;
  testing::PatternSource old_file(size, 0);
  testing::PatternSource new_file(size + 1, 1);  // every block shifted
  BlockDelta delta;
  ASSERT_EQ(ComputeBlockDelta(new_file, old_file, &delta), kVeskOk);
  EXPECT_TRUE(delta.old_runs.empty());
  EXPECT_EQ(delta.new_runs, (std::vector<NewDataRun>{{0, size + 1}}));
}

// Equal hashes do not make a match: the bytes decide.
TEST(SearchGap, SignatureOfOtherBytesNeverMakesARun) {
  std::mt19937_64 rng(7);
  const Bytes signed_bytes = MakeContent(Content::kRandom, 4096, rng);
  const Bytes old_bytes = MakeContent(Content::kRandom, 4096, rng);  // what the old file holds
  const Bytes new_bytes = signed_bytes;                              // same hashes as signed
  BufferSource signed_source(signed_bytes);
  BufferSource old_file(old_bytes);
  BufferSource new_file(new_bytes);
  SignatureIndex index;
  ASSERT_EQ(index.Build(signed_source, 0, 4096, 8), kVeskOk);
  SearchScratch scratch;
  std::vector<OldBlockRun> runs;
  ASSERT_EQ(SearchGap(new_file, old_file, index, 0, 4096, &scratch, &runs), kVeskOk);
  EXPECT_TRUE(runs.empty());

  // The same search against the signed bytes themselves finds them all.
  ASSERT_EQ(index.Build(signed_source, 0, 4096, 8), kVeskOk);
  ASSERT_EQ(SearchGap(new_file, signed_source, index, 0, 4096, &scratch, &runs), kVeskOk);
  EXPECT_EQ(runs, (std::vector<OldBlockRun>{{0, 0, 4096}}));
}

TEST(SignatureIndex, WeakKeyOfTheRollingStateIsWeakHash) {
  std::mt19937_64 rng(8);
  const Bytes data = MakeContent(Content::kRandom, 1000, rng);
  for (size_t length : {1, 3, 4, 5, 8, 64, 999}) {
    Rollsum state{};
    RollsumUpdate(&state, data.data(), length);
    EXPECT_EQ(WeakKey(state.s1, state.s2), WeakHash(data.data(), length)) << length;
  }
}

// A chain longer than the size needs, sizes that differ in the last block,
// and a last block that reaches past the other file's end.
class ChainSource final : public BlockSource {
 public:
  ChainSource(const Bytes& bytes, uint64_t blocks) : inner_(bytes), blocks_(blocks) {}
  uint64_t Size() const override { return inner_.Size(); }
  uint64_t BlockCount() const override { return blocks_; }
  [[nodiscard]] ResultCode Read(uint64_t offset, void* buffer, size_t length,
                                size_t* bytes_read) override {
    return inner_.Read(offset, buffer, length, bytes_read);
  }

 private:
  BufferSource inner_;
  uint64_t blocks_;
};

TEST(CountEqualBlocks, WalksBothChainsInStep) {
  std::mt19937_64 rng(9);
  const Bytes b_bytes = MakeContent(Content::kRandom, 4 * B, rng);
  Bytes a_bytes = b_bytes;
  a_bytes[B + 17] ^= 1;  // block 1 differs
  struct Case {
    const char* name;
    uint64_t a_size, a_blocks, b_size, b_blocks;
    std::vector<uint64_t> equal;
  };
  const Case kCases[] = {
      {"same size", 4 * B, 4, 4 * B, 4, {0, 2, 3}},
      {"a's chain longer than its size", 2 * B + 1, 6, 4 * B, 4, {0, 2}},
      {"b's chain shorter", 4 * B, 4, 4 * B, 3, {0, 2}},
      {"a's last block reaches past b", 3 * B + 10, 4, 3 * B + 5, 4, {0, 2}},
      {"a's last block ends inside b's", 3 * B + 5, 4, 3 * B + 10, 4, {0, 2, 3}},
      {"a empty", 0, 0, 4 * B, 4, {}},
  };
  for (const Case& c : kCases) {
    const Bytes a(a_bytes.begin(), a_bytes.begin() + static_cast<ptrdiff_t>(c.a_size));
    const Bytes b(b_bytes.begin(), b_bytes.begin() + static_cast<ptrdiff_t>(c.b_size));
    ChainSource a_source(a, c.a_blocks);
    ChainSource b_source(b, c.b_blocks);
    std::vector<uint64_t> equal;
    uint64_t count = 99;
    ASSERT_EQ(CountEqualBlocks(a_source, b_source, &equal, &count), kVeskOk) << c.name;
    EXPECT_EQ(equal, c.equal) << c.name;
    EXPECT_EQ(count, c.equal.size()) << c.name;
  }
}

// A read failure ends the computation with its status and an empty delta.
class FailingSource final : public BlockSource {
 public:
  explicit FailingSource(const Bytes& bytes) : inner_(bytes) {}
  uint64_t Size() const override { return inner_.Size(); }
  [[nodiscard]] ResultCode Read(uint64_t offset, void* buffer, size_t length,
                                size_t* bytes_read) override {
    if (++reads_ > 3) return kVeskBlockInvalid;
    return inner_.Read(offset, buffer, length, bytes_read);
  }

 private:
  BufferSource inner_;
  int reads_ = 0;
};

TEST(ComputeBlockDelta, ReadFailureEndsIt) {
  std::mt19937_64 rng(10);
  const Bytes old_file = MakeContent(Content::kRandom, 2 * B, rng);
  Bytes new_file = old_file;
  new_file.insert(new_file.begin(), 1);
  BufferSource n(new_file);
  FailingSource o(old_file);
  BlockDelta delta;
  EXPECT_EQ(ComputeBlockDelta(n, o, &delta), kVeskBlockInvalid);
  EXPECT_TRUE(delta.old_runs.empty());
  EXPECT_TRUE(delta.new_runs.empty());
  BufferSink diff;
  uint64_t diff_size = 1;
  FailingSource o2(old_file);
  EXPECT_EQ(WriteDiffFile(n, o2, diff, &diff_size), kVeskBlockInvalid);
  EXPECT_EQ(diff_size, 0u);
  EXPECT_FALSE(diff.finished());
}

}  // namespace
}  // namespace vesk::delta
