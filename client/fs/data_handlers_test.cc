#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "client/common/flag_word.h"
#include "client/common/server_flags.h"
#include "client/common/sync_flags.h"
#include "client/fs/fsd_name_test_support.h"
#include "client/fs/read_range.h"
#include "client/volume/node_flags.h"

namespace vesk::client::testing {
namespace {

using core::testing::Value;

constexpr uint64_t kBlock = 262144;

class DataHandlersTest : public FsdNameFixture {
 protected:
  std::vector<uint8_t> ReadBytes(uint32_t inode, uint64_t offset, uint32_t length) {
    Reply r = Read(inode, offset, length);
    EXPECT_EQ(r.reply_size, length);
    r.reply.resize(r.reply_size);
    return r.reply;
  }
  uint32_t Written(const Reply& r) {
    EXPECT_EQ(StatusOf(r), kNtSuccess);
    return At<uint32_t>(r.reply, 24);
  }
};

// A byte array beside the file: random writes, resizes and reads through the
// handlers, cipher on and off, must always agree with it.
class DataModelTest : public DataHandlersTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DataModelTest, RandomWritesResizesAndReadsMatchAByteArray) {
  if (GetParam()) {
    Guid group = core::testing::TestGroup();
    veskInitCrypto(&group, context_->cipher);
    context_->cipher->disabled = 0;
  } else {
    context_->cipher->disabled = 1;
  }
  const uint32_t f = Made(Root(), u"model.bin");
  ASSERT_NE(f, 0u);
  std::vector<uint8_t> model;
  std::mt19937 random(GetParam() ? 1 : 2);
  auto below = [&](uint64_t n) { return n == 0 ? 0 : random() % n; };
  for (int step = 0; step < 120; ++step) {
    SCOPED_TRACE(step);
    const int op = static_cast<int>(below(10));
    core::InodeRecord* r = GetRecord(f);
    if (op < 5) {
      const uint64_t offset = below(5 * kBlock);
      std::vector<uint8_t> data(1 + below(kBlock + 5000));
      for (uint8_t& b : data) b = static_cast<uint8_t>(random());
      ASSERT_EQ(Written(Write(f, offset, data)), data.size());
      if (model.size() < offset + data.size()) model.resize(offset + data.size(), 0);
      std::copy(data.begin(), data.end(), model.begin() + offset);
    } else if (op < 7) {
      const uint64_t size = below(4) == 0 ? 0 : below(6 * kBlock);
      ASSERT_EQ(StatusOf(Resize(f, false, 0, true, size)), kNtSuccess);
      model.resize(size, 0);
    } else if (op < 8) {
      // Allocation up, down or 0; the size stays.
      const uint64_t blocks = below(3) == 0 ? 0 : below(8);
      const uint64_t count = r->address_count;
      ASSERT_EQ(StatusOf(Resize(f, true, blocks * kBlock, false, 0)), kNtSuccess);
      if (blocks == 0 || blocks >= count) {
        EXPECT_EQ(Value(r->address_count), std::max(count, blocks));
      } else {
        EXPECT_EQ(Value(r->address_count), blocks);
        // What lay in the freed blocks is gone; the size is not changed.
        if (model.size() > blocks * kBlock) {
          std::fill(model.begin() + blocks * kBlock, model.end(), 0);
        }
      }
    } else {
      const uint64_t offset = below(model.size() + kBlock);
      const uint32_t length = static_cast<uint32_t>(1 + below(2 * kBlock));
      std::vector<uint8_t> expected(length, 0);
      for (uint64_t i = 0; i < length && offset + i < model.size(); ++i) {
        expected[i] = model[offset + i];
      }
      ASSERT_EQ(ReadBytes(f, offset, length), expected);
    }
    ASSERT_EQ(Value(GetRecord(f)->size), model.size());
  }
  ASSERT_EQ(ReadBytes(f, 0, static_cast<uint32_t>(model.size() + 100)), [&] {
    std::vector<uint8_t> all = model;
    all.resize(model.size() + 100, 0);
    return all;
  }());
}

INSTANTIATE_TEST_SUITE_P(Cipher, DataModelTest, ::testing::Bool());

TEST_F(DataHandlersTest, ReadsPastTheEndAndPastTheAllocationAreZeros) {
  const uint32_t f = Made(Root(), u"short");
  log_.calls.clear();  // the create's rename-detection lookup
  Write(f, 0, std::vector<uint8_t>(1000, 9));
  std::vector<uint8_t> expected(5000, 0);
  std::fill(expected.begin(), expected.begin() + 1000, 9);
  EXPECT_EQ(ReadBytes(f, 0, 5000), expected);
  EXPECT_EQ(ReadBytes(f, 3 * kBlock, 100), std::vector<uint8_t>(100, 0));
  EXPECT_TRUE(log_.Calls().empty());
}

TEST_F(DataHandlersTest, AMissingBlockSchedulesOnePrefetchAndFailsTheRead) {
  const uint32_t f = Made(Root(), u"remote");
  log_.calls.clear();  // the create's rename-detection lookup
  // Two entries the server holds the data of: no data here.
  ASSERT_EQ(veskExpandInode(kDrive, 0, f, 2, 0), kVeskOk);
  GetRecord(f)->size = 2 * kBlock;
  Reply r = Read(f, kBlock + 10, 100);
  EXPECT_EQ(r.reply_size, 0u);
  EXPECT_EQ(log_.Calls(), (std::vector<std::string>{"prefetch " + std::to_string(f) + " 1"}));
  // A read past the chain asks for nothing.
  log_.calls.clear();
  EXPECT_EQ(Read(f, 0, 0).reply_size, 0u);
}

TEST_F(DataHandlersTest, ReadLengthMustFitTheReply) {
  const uint32_t f = Made(Root(), u"f");
  Write(f, 0, std::vector<uint8_t>(100, 1));
  Reply r = Read(f, 0, 4096, 1024);
  EXPECT_EQ(r.reply_size, 0u);
  EXPECT_EQ(r.reply[0], kReplyFill);
}

TEST_F(DataHandlersTest, WriteDataMustLieInsideTheRequest) {
  const uint32_t f = Made(Root(), u"f");
  auto request = Request(60);
  Set<uint32_t>(request, 32, f);
  Set<uint32_t>(request, 48, 1000);  // 8 bytes follow, not 1000
  Reply r = Send(kFsdWriteInode, request);
  EXPECT_EQ(r.reply_size, 24u);
  EXPECT_EQ(StatusOf(r), kNtUnsuccessful);
  EXPECT_EQ(Value(GetRecord(f)->size), 0u);
}

TEST_F(DataHandlersTest, WriteMarksTheFileModifiedAndReportsGrowthOfThreeBlocks) {
  const uint32_t f = Made(Root(), u"grow");
  core::InodeRecord* r = GetRecord(f);
  r->file_id = 50;
  r->server_flags |= kServerReportGrowth | kServerFirstBlockSynced;
  r->flag_word = 0;
  Write(f, 0, std::vector<uint8_t>(10, 1));
  EXPECT_EQ(Value(r->flag_word) & kFlagDataToSend, kFlagDataToSend);
  EXPECT_EQ(Value(r->server_flags) & kServerFirstBlockSynced, 0u);
  NodeOf(f)->reported_blocks = 1;  // the server knows the first block
  // Two more blocks: no report.
  Write(f, 2 * kBlock, std::vector<uint8_t>(10, 1));
  EXPECT_TRUE(log_.growth.empty());
  // Three more: one report from the old reported count, up to the last.
  Write(f, 5 * kBlock, std::vector<uint8_t>(10, 1));
  ASSERT_EQ(log_.growth.size(), 1u);
  EXPECT_EQ(log_.growth[0].first, static_cast<int64_t>(kBlock));
  EXPECT_EQ(log_.growth[0].second, static_cast<int32_t>(4 * kBlock));
  EXPECT_EQ(NodeOf(f)->reported_blocks, 5u);
  Write(f, 8 * kBlock, std::vector<uint8_t>(10, 1));
  ASSERT_EQ(log_.growth.size(), 2u);
  EXPECT_EQ(log_.growth[1].first, static_cast<int64_t>(5 * kBlock));
  EXPECT_EQ(log_.growth[1].second, static_cast<int32_t>(3 * kBlock));
  // A write past the first block of a synced file is a change too.
  r->flag_word = 0;
  Write(f, kBlock + 5, std::vector<uint8_t>(10, 1));
  EXPECT_EQ(Value(r->flag_word) & kFlagDataToSend, kFlagDataToSend);
}

TEST_F(DataHandlersTest, AFullContainerGivesDiskFull) {
  const uint32_t f = Made(Root(), u"big");
  const std::vector<uint8_t> block(kBlock, 5);
  uint32_t status = kNtSuccess;
  for (uint64_t i = 0; i < 100 && status == kNtSuccess; ++i)
    status = StatusOf(Write(f, i * kBlock, block));
  EXPECT_EQ(status, kNtDiskFull);
  const uint32_t g = Made(Root(), u"other");
  EXPECT_EQ(StatusOf(Resize(g, true, 200 * kBlock, false, 0)), kNtDiskFull);
  EXPECT_EQ(Value(GetRecord(g)->address_count), 0u);
  // A failed expand of the size step gives the size back.
  EXPECT_EQ(StatusOf(Resize(g, false, 0, true, 200 * kBlock)), kNtDiskFull);
  EXPECT_EQ(Value(GetRecord(g)->size), 0u);
}

TEST_F(DataHandlersTest, AGrowingWriteThatFailsLeavesTheSize) {
  // Far past the container's end: the zeros up to the end of the last block
  // go in, the write itself finds no room.
  const uint32_t f = Made(Root(), u"one");
  ASSERT_EQ(Written(Write(f, 0, {7})), 1u);
  EXPECT_EQ(StatusOf(Write(f, 64 * 1024 * 1024, std::vector<uint8_t>(10, 1))), kNtDiskFull);
  EXPECT_EQ(Value(GetRecord(f)->size), 1u);
  EXPECT_EQ(ReadBytes(f, 0, 2), (std::vector<uint8_t>{7, 0}));
}

TEST_F(DataHandlersTest, ResizeAllocationAndSizeSteps) {
  const uint32_t f = Made(Root(), u"r");
  core::InodeRecord* r = GetRecord(f);
  Reply up = Resize(f, true, 4 * kBlock, false, 0);
  ASSERT_EQ(StatusOf(up), kNtSuccess);
  EXPECT_EQ(up.reply_size, 32u);
  EXPECT_EQ(At<uint32_t>(up.reply, 24), GetFreeFileBlocks(kDrive));
  EXPECT_EQ(Value(r->address_count), 4u);
  EXPECT_EQ(Value(r->size), 0u);
  // Allocation 0 frees nothing and marks the file unmodified.
  r->flag_word |= kFlagDataToSend;
  ASSERT_EQ(StatusOf(Resize(f, true, 0, false, 0)), kNtSuccess);
  EXPECT_EQ(Value(r->address_count), 4u);
  EXPECT_EQ(Value(r->flag_word) & kFlagDataToSend, 0u);
  // A smaller size without the allocation flag keeps the blocks.
  Write(f, 0, std::vector<uint8_t>(3 * kBlock, 1));
  ASSERT_EQ(StatusOf(Resize(f, false, 0, true, 10)), kNtSuccess);
  EXPECT_EQ(Value(r->address_count), 4u);
  EXPECT_EQ(Value(r->master_size), 3 * kBlock);
  // A truncate to 0 is a change the server must hear of.
  r->flag_word = 0;
  ASSERT_EQ(StatusOf(Resize(f, false, 0, true, 0)), kNtSuccess);
  EXPECT_EQ(Value(r->flag_word) & kFlagDataToSend, kFlagDataToSend);
  // Bytes a size increase exposes read as zeros.
  ASSERT_EQ(StatusOf(Resize(f, false, 0, true, 2 * kBlock)), kNtSuccess);
  EXPECT_EQ(ReadBytes(f, 0, 100), std::vector<uint8_t>(100, 0));
  EXPECT_EQ(ReadBytes(f, kBlock + 7, 100), std::vector<uint8_t>(100, 0));
  // The allocation shrinks.
  ASSERT_EQ(StatusOf(Resize(f, true, kBlock, false, 0)), kNtSuccess);
  EXPECT_EQ(Value(r->address_count), 1u);
  EXPECT_EQ(Value(r->flag_word) & kFlagTruncatedAllocation, kFlagTruncatedAllocation);
  EXPECT_EQ(NodeOf(f)->state_flags.load() &
                (kMcbResizing | kMcbExpanding | kMcbTruncating | kMcbSettingSize),
            0);
}

TEST_F(DataHandlersTest, AFileBeingReplacedKeepsItsSize) {
  const uint32_t f = Made(Root(), u"f");
  Write(f, 0, std::vector<uint8_t>(100, 1));
  GetRecord(f)->sync_flags |= kSyncReplacing;
  // Asked again later: a failure would reach an O_TRUNC open as EIO.
  EXPECT_EQ(StatusOf(Resize(f, false, 0, true, 0)), kNtPending);
  EXPECT_EQ(Value(GetRecord(f)->size), 100u);
  GetRecord(f)->sync_flags &= ~kSyncReplacing;
  EXPECT_EQ(StatusOf(Resize(f, false, 0, true, 0)), kNtSuccess);
  EXPECT_EQ(Value(GetRecord(f)->size), 0u);
}

}  // namespace
}  // namespace vesk::client::testing
