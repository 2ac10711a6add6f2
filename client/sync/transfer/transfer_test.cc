// The peer messages, the writing of posted data and the scheduler's steps,
// on a temporary volume with the GUI program recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/common/sync_flags.h"
#include "client/sync/transfer/transfer_test_support.h"
#include "client/sync/work/delayed_work_queue.h"
#include "platform/disk_space.h"
#include "platform/testing/fake_power.h"

namespace vesk::client {
namespace {

using testing::Bytes;
using testing::FilePair;
using testing::PeerRecorder;
using testing::QueueTestClock;
using testing::TransferVolume;

// The cases are written for a 256 KiB transfer block: a 900 KiB file then spans blocks 0 to 3 with
// a 132 KiB tail, as the first query case spells out, and 300 KiB is one whole block plus a 44 KiB
// tail.
constexpr uint64_t kB = kTransferBlockSize;
constexpr uint64_t kKiB = 1024;

// Each test gets a fresh temporary volume and test clock. TearDown undoes SetUp in reverse order:
// the work queue stops before the volume is dropped, and the clock is uninstalled last.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(&clock_);
    InitDelayedWorkQueue();
    volume_ = std::make_unique<TransferVolume>();
    ASSERT_TRUE(volume_->ok());
  }
  void TearDown() override {
    ProcessWorkQueue().Stop();
    volume_.reset();
    platform::SetClock(nullptr);
  }
  int32_t drive() const { return volume_->drive(); }
  // Copies the record's raw GUID bytes, so a query can name exactly the inode a pair created.
  Guid GuidOf(const core::InodeRecord* r) {
    Guid g;
    std::memcpy(&g, r->guid, sizeof(g));
    return g;
  }
  // The whole content of the pair's diff inode, for byte-for-byte checks against what was posted.
  std::vector<uint8_t> ReadDiff(const FilePair& p) {
    return testing::ReadAll(drive(), kDiffContainer, p.diff->inode_number);
  }

  QueueTestClock clock_;
  PeerRecorder peers_;
  std::unique_ptr<TransferVolume> volume_;
};

// Flattens the data records of a file-info answer into (offset, length) runs, so a whole answer
// compares with one EXPECT_EQ.
std::vector<ByteRun> RunsOf(const VeskMsgPeerPostFileInfo& m) {
  std::vector<ByteRun> out;
  for (const VeskP2pDataRec& r : m.datarec()) {
    out.push_back({static_cast<uint64_t>(r.offset()), static_cast<uint64_t>(r.len())});
  }
  return out;
}

// Adjacent present blocks merge into one run, and a run that holds the last block ends at the file
// size, not at the block end. For 600 KiB with only block 2 present, the run is 2 × 256 KiB = 512
// KiB long by 88 KiB.
TEST_F(TransferTest, AQueryIsAnsweredWithThePresentRunsCutAtTheSize) {
  struct Case {
    const char* what;
    uint64_t size;
    std::vector<uint32_t> present;
    std::vector<ByteRun> runs;
  };
  const std::vector<Case> cases = {
      {"blocks 0, 1 and 3 of 900 KiB", 900 * kKiB, {0, 1, 3}, {{0, 2 * kB}, {3 * kB, 132 * kKiB}}},
      {"every block", 900 * kKiB, {0, 1, 2, 3}, {{0, 900 * kKiB}}},
      {"none", 900 * kKiB, {}, {}},
      {"the last block only", 600 * kKiB, {2}, {{2 * kB, 600 * kKiB - 2 * kB}}},
  };
  // Each case takes its own ids, ten apart, and a one-letter name derived from the id, so no pair
  // collides with an earlier case's.
  uint64_t id = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FilePair p =
        volume_->MakePair(u"q" + std::u16string(1, char16_t(u'a' + id % 26)), c.size, c.size, id);
    id += 10;
    for (uint32_t b : c.present) volume_->Present(kDiffContainer, *p.d(), b);
    // The counter is set to kMadeHere so that the runs are listed. The next test shows a count of
    // 1 answered without runs.
    p.d()->fill_position = kMadeHere;
    peers_.Clear();
    // Requester 77 comes back as peerid. The answer goes on data1, and a non-master query names no
    // master id.
    EXPECT_EQ(PostPeerFileInfo(drive(), static_cast<int64_t>(p.d()->file_id), GuidOf(p.d()), 77, 1,
                               false),
              kVeskOk);
    auto sent = peers_.Sent(MSG_PeerPostFileInfo);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, kGuiData1);
    const auto m = sent[0].As<VeskMsgPeerPostFileInfo>();
    EXPECT_EQ(RunsOf(m), c.runs);
    EXPECT_EQ(m.peerid(), 77);
    EXPECT_EQ(m.masterfileid(), 0);
  }
}

TEST_F(TransferTest, QueriesForMastersGuidsAndFilesStillArriving) {
  FilePair p = volume_->MakePair(u"m.bin", 300 * kKiB, 300 * kKiB, 2000);
  volume_->Present(kDiffContainer, *p.d(), 0);
  volume_->Present(kDiffContainer, *p.d(), 1);
  // The count matches the two present blocks. This query expects both runs; the count of 1 below
  // gets none.
  p.d()->fill_position = 2;

  // A master-file query is answered from its diff inode and names the master.
  EXPECT_EQ(PostPeerFileInfo(drive(), 2000, GuidOf(p.m()), 5, 0, true), kVeskOk);
  // By GUID: answered, and the local inode keeps its own server id.
  EXPECT_EQ(PostPeerFileInfo(drive(), 9999, GuidOf(p.d()), 5, 0, false), kVeskOk);
  EXPECT_EQ(uint64_t{p.d()->file_id}, 2001u);
  // Still arriving: answered without runs.
  p.d()->fill_position = 1;
  EXPECT_EQ(PostPeerFileInfo(drive(), 2001, GuidOf(p.d()), 5, 0, false), kVeskOk);
  // A file not held: no answer.
  EXPECT_EQ(PostPeerFileInfo(drive(), 4242, Guid{}, 5, 0, false), kVeskOk);

  auto sent = peers_.Sent(MSG_PeerPostFileInfo);
  ASSERT_EQ(sent.size(), 3u);
  const auto master = sent[0].As<VeskMsgPeerPostFileInfo>();
  EXPECT_EQ(master.masterfileid(), 2000);
  EXPECT_EQ(master.masterfileuuid(), testing::Guid32Of(p.m()));
  EXPECT_EQ(RunsOf(master), (std::vector<ByteRun>{{0, 300 * kKiB}}));
  EXPECT_EQ(RunsOf(sent[1].As<VeskMsgPeerPostFileInfo>()), (std::vector<ByteRun>{{0, 300 * kKiB}}));
  EXPECT_TRUE(RunsOf(sent[2].As<VeskMsgPeerPostFileInfo>()).empty());
}

// Every request gets exactly one answer on data3 that echoes cmd_id, even when it carries no data.
// The fill bytes 0x11 and 0x22 show which block the data came from.
TEST_F(TransferTest, ADataRequestIsAnsweredWithinTheFileAndTheRequestLimit) {
  FilePair p = volume_->MakePair(u"g.bin", 300 * kKiB, 300 * kKiB, 3000);
  volume_->Present(kDiffContainer, *p.d(), 0, 0x11);
  volume_->Present(kDiffContainer, *p.d(), 1, 0x22);
  struct Case {
    const char* what;
    int64_t file_id;
    uint64_t offset;
    uint64_t length;
    size_t bytes;  // data in the answer
    uint8_t first;
  };
  // Cut at the size: a 256 KiB request at 256 KiB of a 300 KiB file returns 44 KiB. Three cases
  // exceed kMaxPeerRequestBytes or overflow offset plus length; they, the out-of-range offset and
  // the missing diff inode all answer with empty data.
  const std::vector<Case> cases = {
      {"one block", 3001, 0, kB, kB, 0x11},
      {"the tail, cut at the size", 3001, kB, kB, 300 * kKiB - kB, 0x22},
      {"a length near 4 GiB", 3001, 0, 0xFFFFFF00u, 0, 0},
      {"a length past 64 bits of the offset", 3001, kB, UINT64_MAX - 10, 0, 0},
      {"an offset past the size", 3001, 400 * kKiB, 100, 0, 0},
      {"no diff inode", 777, 0, kB, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peers_.Clear();
    PeerPostDataArgsOut out;
    out.drive = drive();
    out.file_id = c.file_id;
    out.offset = c.offset;
    out.length = c.length;
    out.peer_id = 9;
    out.to = 0;
    out.cmd_id = 31;
    EXPECT_EQ(PeerPostDataOut(out), kVeskOk);
    auto sent = peers_.Sent(MSG_PeerPostData);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, kGuiData3);
    const auto m = sent[0].As<VeskMsgPeerPostData>();
    EXPECT_EQ(m.cmdhead().cmdid(), 31);
    EXPECT_EQ(m.data().size(), c.bytes);
    // Whenever data is sent, the answer names the master's id 3000, not the diff's 3001.
    if (c.bytes > 0) {
      EXPECT_EQ(static_cast<uint8_t>(m.data()[0]), c.first);
      EXPECT_EQ(m.masterfileid(), 3000);
    }
  }
}

// These cases follow WritePostData's checks. The 1000-byte offset fails the alignment check. 100
// KiB at 0 is short and ends before the size, so the loop breaks. The last three run past 900 KiB,
// at 2304, 1024 and 1024 KiB, so nothing is written, not even the whole block 2 of the final case.
TEST_F(TransferTest, PostedPiecesAreWrittenOnlyWhereTheyBelong) {
  // Each case posts its pieces to a fresh 900 KiB diff inode (blocks 0-3).
  struct Piece {
    uint64_t offset;
    uint32_t length;
  };
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    std::vector<uint32_t> present;
    uint32_t counter;
  };
  const std::vector<Case> cases = {
      {"a whole block", {{0, kB}}, {0}, 1},
      {"the same block twice", {{0, kB}, {0, kB}}, {0}, 1},
      {"two blocks in one piece", {{kB, 2 * kB}}, {1, 2}, 2},
      {"the tail block", {{3 * kB, 900 * kKiB - 3 * kB}}, {3}, 1},
      {"a short piece inside the file", {{0, 100 * kKiB}}, {}, 0},
      {"a misaligned piece", {{1000, kB}}, {}, 0},
      {"past the size", {{8 * kB, kB}}, {}, 0},
      // Data that runs past the file's size: a whole block where the tail
      // is shorter, and two blocks of which the second runs past the end.
      {"a tail piece longer than the tail", {{3 * kB, kB}}, {}, 0},
      {"a piece running past the end", {{2 * kB, 2 * kB}}, {}, 0},
  };
  uint64_t id = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FilePair p = volume_->MakePair(u"w" + std::u16string(1, char16_t(u'a' + (id / 10) % 26)),
                                   900 * kKiB, 900 * kKiB, id);
    // Two blocks of bytes tied to the case's id are enough for the longest piece.
    const std::vector<uint8_t> data = Bytes(2 * kB, static_cast<uint8_t>(id));
    for (const Piece& piece : c.pieces) {
      // id + 1 is the diff inode's server file id, which is what WritePostData looks up.
      EXPECT_EQ(WritePostData(drive(), static_cast<int64_t>(id + 1), piece.offset, piece.length,
                              data.data()),
                kVeskOk);
    }
    id += 10;
    for (uint32_t b = 0; b < 4; ++b) {
      const bool want = std::find(c.present.begin(), c.present.end(), b) != c.present.end();
      EXPECT_EQ((volume_->Flags(kDiffContainer, *p.d(), b) & core::kAdAllocated) != 0, want)
          << "block " << b;
    }
    // The counter goes up only when a block is newly allocated, so posting the same block twice
    // still counts 1.
    EXPECT_EQ(uint32_t{p.d()->fill_position}, c.counter);
    // No case fills all four blocks, so CompleteDiffIfWhole never marks one complete.
    EXPECT_EQ(p.d()->sync_flags & kSyncDataComplete, 0u);
  }
}

// The file is one whole block plus a 1000-byte tail. The tail is rounded up to 1024 bytes, two
// 512-byte sectors, and copied into a zeroed buffer. Its block is allocated with zero-fill because
// the piece is shorter than a block.
TEST_F(TransferTest, TheLastBlockCompletesTheInodeOnceAndTheTailIsZeros) {
  FilePair p = volume_->MakePair(u"two.bin", kB + 1000, kB + 1000, 5000);
  const std::vector<uint8_t> data = Bytes(kB, 3);
  ASSERT_EQ(WritePostData(drive(), 5001, 0, kB, data.data()), kVeskOk);
  EXPECT_EQ(uint32_t{p.d()->fill_position}, 1u);
  // One block of two is present, so nothing has completed yet and no requests are dropped.
  EXPECT_TRUE(peers_.Sent(CMD_PeerRemoveRequest).empty());
  // 1,000 bytes go in as two whole sectors; the rest of the block is zeros.
  ASSERT_EQ(WritePostData(drive(), 5001, kB, 1000, data.data()), kVeskOk);
  EXPECT_NE(p.d()->sync_flags & kSyncDataComplete, 0u);
  // A repeat after completion returns at WritePostData's early complete check. The counter stays
  // 2, and no second remove or file-info message is sent.
  ASSERT_EQ(WritePostData(drive(), 5001, kB, 1000, data.data()), kVeskOk);
  EXPECT_EQ(uint32_t{p.d()->fill_position}, 2u);

  const auto removes = peers_.Sent(CMD_PeerRemoveRequest);
  ASSERT_EQ(removes.size(), 1u);
  // The completing write drops the requests over the whole file size and clears the cache, then
  // offers the file once.
  EXPECT_EQ(removes[0].As<VeskCmdPeerRemoveRequest>().clearcache(), 1);
  EXPECT_EQ(removes[0].As<VeskCmdPeerRemoveRequest>().len(), static_cast<int64_t>(kB + 1000));
  EXPECT_EQ(peers_.Sent(MSG_PeerPostFileInfo).size(), 1u);

  const std::vector<uint8_t> got = ReadDiff(p);
  ASSERT_EQ(got.size(), kB + 1000);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1000, got.begin() + kB));
  std::vector<uint8_t> block(kB);
  const AdStep tail = FindAdEntryOfBlock(drive(), kDiffContainer, *p.d(), 1);
  ASSERT_EQ(veskReadBlockByAdBlockNo(volume_->slot(), kDiffContainer, tail.entry, kB, block.data(),
                                     testing::VolumeCipher(drive()), 1),
            kVeskOk);
  // Bytes 1000 to 1023 are the zeroed padding. The rest of the block is zero from the zero-filled
  // allocation.
  EXPECT_TRUE(std::all_of(block.begin() + 1000, block.end(), [](uint8_t b) { return b == 0; }));
}

// Completion is decided by the block flags, not by fill_position. Present() sets no count here,
// and the size-0 pair has address_count 0, which AllBlocksPresent takes as whole. The test expects
// no data request and one remove for each pair.
TEST_F(TransferTest, CompletionFollowsThePresentBlocksNotTheCounter) {
  // A crash between a block's write and its count: the blocks are all there.
  FilePair counted_short = volume_->MakePair(u"crash.bin", 2 * kB, 2 * kB, 6000);
  volume_->Present(kDiffContainer, *counted_short.d(), 0);
  volume_->Present(kDiffContainer, *counted_short.d(), 1);
  // A size-0 diff file has no block to wait for.
  FilePair empty = volume_->MakePair(u"empty.bin", 0, 0, 6100);
  for (const FilePair* p : {&counted_short, &empty}) {
    EXPECT_EQ(AsyncDataDownloadP2p(drive(), p->diff->inode_number, 0, 0x7FFFFFFF, 0, 0), kVeskOk);
    EXPECT_NE(p->d()->sync_flags & kSyncDataComplete, 0u);
  }
  EXPECT_TRUE(peers_.Sent(CMD_PeerGetFile).empty());
  EXPECT_EQ(peers_.Sent(CMD_PeerRemoveRequest).size(), 2u);
}

// The pairs' diffs are full copies, so a written block points the master's entry at the diff.
// Block 1 was not posted and stays unmarked. The held master owns data in block 0, so
// PointMasterAtDiff leaves it alone.
TEST_F(TransferTest, AFullCopyPointsTheMasterAtItsBlocksUnlessTheMasterHoldsItsOwn) {
  FilePair fresh = volume_->MakePair(u"fresh.bin", 2 * kB, 2 * kB, 7000);
  FilePair held = volume_->MakePair(u"held.bin", 2 * kB, 2 * kB, 7100);
  volume_->Present(kMainContainer, *held.m(), 0);
  const std::vector<uint8_t> data = Bytes(kB, 9);
  ASSERT_EQ(WritePostData(drive(), 7001, 0, kB, data.data()), kVeskOk);
  ASSERT_EQ(WritePostData(drive(), 7101, 0, kB, data.data()), kVeskOk);
  EXPECT_NE(volume_->Flags(kMainContainer, *fresh.m(), 0) & core::kAdInDiff, 0);
  EXPECT_EQ(volume_->Flags(kMainContainer, *fresh.m(), 1) & core::kAdInDiff, 0);
  EXPECT_EQ(volume_->Flags(kMainContainer, *held.m(), 0) & core::kAdInDiff, 0);
}

// A read holds the main container's reader lock while its read-ahead may
// wait for the copy's node lock; a piece arriving meanwhile must not hold
// that node lock while it waits for the container's writer lock to point
// the master at the piece, or the two wait on each other for good.
TEST_F(TransferTest, APieceArrivingDuringAReadGivesItsNodeLockBackBeforePointingTheMaster) {
  // The test holds the main container's reader lock as a read would. The arriving piece then has
  // to finish its diff write and give the node lock back before PointMasterAtDiff can take the
  // writer lock.
  FilePair p = volume_->MakePair(u"read.bin", 2 * kB, 2 * kB, 7200);
  const std::vector<uint8_t> data = Bytes(kB, 5);
  ASSERT_EQ(veskLockFileSystemShare(volume_->slot(), kMainContainer), 1);
  std::atomic<bool> written{false};
  std::thread arrival([&] {
    EXPECT_EQ(WritePostData(drive(), 7201, 0, kB, data.data()), kVeskOk);
    written.store(true);
  });
  // The piece is in the copy and the node's lock is free while the
  // reader still holds the container.
  bool node_free = false;
  // The poll stops after 30 seconds, so a deadlock fails the test instead of hanging it. The spin
  // lock is tried with 0 as its second argument; a result of 1 is taken as acquired, and the lock
  // is released at once.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!node_free && std::chrono::steady_clock::now() < give_up) {
    if ((volume_->Flags(kDiffContainer, *p.d(), 0) & core::kAdAllocated) != 0 &&
        veskAcquireSpinLock(&p.diff->spin_lock, 0, "test", __LINE__) == 1) {
      veskReleaseSpinLock(&p.diff->spin_lock, "test", __LINE__);
      node_free = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The reader lock is released before the join, since the arrival thread can only finish marking
  // the master once it gets the writer lock.
  veskUnlockFileSystemShare(volume_->slot(), kMainContainer);
  arrival.join();
  EXPECT_TRUE(node_free);
  EXPECT_TRUE(written.load());
  EXPECT_NE(volume_->Flags(kMainContainer, *p.m(), 0) & core::kAdInDiff, 0);
}

// Group id 12345 matches no mounted drive, so nothing is queued and the queue has no item to run.
// With the test group id, one item is queued. When it runs, it writes the single block, and that
// completes the 256 KiB file.
TEST_F(TransferTest, PostedDataGoesThroughTheWorkQueueOnlyForAMountedDrive) {
  FilePair p = volume_->MakePair(u"queued.bin", kB, kB, 8000);
  const std::vector<uint8_t> data = Bytes(kB, 4);
  PeerPostDataArgs a;
  a.head.group_id = 12345;  // no such drive
  a.head.file_id = 8001;
  a.offset = 0;
  a.data = std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
  OnMsgPeerPostData(a);
  EXPECT_FALSE(ProcessWorkQueue().RunOneDueItem());
  a.head.group_id = static_cast<int32_t>(testing::kTestGroupId);
  OnMsgPeerPostData(a);
  EXPECT_TRUE(ProcessWorkQueue().RunOneDueItem());
  EXPECT_NE(p.d()->sync_flags & kSyncDataComplete, 0u);
  EXPECT_EQ(ReadDiff(p), data);
}

TEST_F(TransferTest, TheDiskFullGuardFollowsTheFreeSpace) {
  // free_bytes is static so the captureless lambda can read it without a capture.
  static uint64_t free_bytes = 0;
  platform::SetDiskSpaceProbe([](std::u16string_view, uint64_t* out) {
    *out = free_bytes;
    return kVeskOk;
  });
  struct Case {
    bool flag;
    uint64_t free;
    ResultCode result;
    bool flag_after;
  };
  // With the flag clear, the probe is not consulted. 60 MiB exceeds the 52428800-byte reserve and
  // clears the flag. 50 MiB is exactly 52428800, which is not more than the reserve, so the flag
  // stays set and the shortage is reported.
  const std::vector<Case> cases = {
      {false, 0, kVeskOk, false},
      {true, 60ull << 20, kVeskOk, false},
      {true, 50ull << 20, kVeskDiskSpaceShortage, true},
  };
  for (const Case& c : cases) {
    SetDiskFullFlag(c.flag);
    free_bytes = c.free;
    EXPECT_EQ(CheckDiskFull(drive()), c.result);
    EXPECT_EQ(DiskFullFlag(), c.flag_after);
  }
  // While the guard holds, no download request goes out.
  FilePair p = volume_->MakePair(u"full.bin", kB, kB, 8100);
  // The flag is still set from the last case, so the download call returns the shortage and sends
  // no request.
  EXPECT_EQ(AsyncDataDownloadP2p(drive(), p.diff->inode_number, 0, 0x7FFFFFFF, 0, 0),
            kVeskDiskSpaceShortage);
  EXPECT_TRUE(peers_.Sent(CMD_PeerGetFile).empty());
  platform::SetDiskSpaceProbe(nullptr);
}

// Only block 1 is present. Block 0 is asked alone, and blocks 2 and 3 merge into one request that
// ends at 900 KiB, 388 KiB long. Each request carries the in_public value 1 and the diff's id
// 9001.
TEST_F(TransferTest, DownloadRequestsAskForMissingRunsCutAtTheEnd) {
  FilePair p = volume_->MakePair(u"runs.bin", 900 * kKiB, 900 * kKiB, 9000);
  volume_->Present(kDiffContainer, *p.d(), 1);
  EXPECT_EQ(AsyncDataDownloadP2p(drive(), p.diff->inode_number, 0, 0x7FFFFFFF, 0, 1), kVeskOk);
  std::vector<ByteRun> asked;
  for (const auto& m : peers_.Sent(CMD_PeerGetFile)) {
    const auto g = m.As<VeskCmdPeerGetFile>();
    asked.push_back({static_cast<uint64_t>(g.offset()), static_cast<uint64_t>(g.len())});
    EXPECT_EQ(g.inpublic(), 1);
    EXPECT_EQ(g.cmdhead().fileid(), 9001);
  }
  EXPECT_EQ(asked, (std::vector<ByteRun>{{0, kB}, {2 * kB, 900 * kKiB - 2 * kB}}));
}

// A read of blocks 5 and 6 of a 20-block file asks first for blocks 5 to 19 at priority 2, then
// for blocks 0 to 4 at priority 0, with one remove request sent. PrefetchOnRead returns kVeskError
// in each of these calls.
TEST_F(TransferTest, AReadFromTheMiddleAsksForTheRestFirstAndANearbyReadAsksNothing) {
  FilePair p = volume_->MakePair(u"read.bin", 20 * kB, 20 * kB, 9100);
  const uint32_t first[] = {5, 6};
  const uint32_t entries[] = {0, 0};
  EXPECT_EQ(PrefetchOnRead(drive(), p.m(), 2, first, entries), kVeskError);
  auto asks = peers_.Sent(CMD_PeerGetFile);
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].As<VeskCmdPeerGetFile>().offset(), static_cast<int64_t>(5 * kB));
  EXPECT_EQ(asks[0].As<VeskCmdPeerGetFile>().len(), static_cast<int64_t>(15 * kB));
  EXPECT_EQ(asks[0].As<VeskCmdPeerGetFile>().priority(), 2);
  EXPECT_EQ(asks[1].As<VeskCmdPeerGetFile>().offset(), 0);
  EXPECT_EQ(asks[1].As<VeskCmdPeerGetFile>().len(), static_cast<int64_t>(5 * kB));
  EXPECT_EQ(asks[1].As<VeskCmdPeerGetFile>().priority(), 0);
  EXPECT_EQ(peers_.Sent(CMD_PeerRemoveRequest).size(), 1u);

  // Up to 6 blocks past the last missing block of the previous read.
  const uint32_t near[] = {12};
  EXPECT_EQ(PrefetchOnRead(drive(), p.m(), 1, near, entries), kVeskError);
  EXPECT_EQ(peers_.Sent(CMD_PeerGetFile).size(), 2u);
  // Further on, or back: asked again.
  const uint32_t back[] = {2};
  EXPECT_EQ(PrefetchOnRead(drive(), p.m(), 1, back, entries), kVeskError);
  EXPECT_EQ(peers_.Sent(CMD_PeerGetFile).size(), 4u);
  // The read started the download (not counted among the thread's).
  const auto downloads = ProcessTransfers().Downloads();
  ASSERT_FALSE(downloads.empty());
  EXPECT_EQ(downloads.back().state, DownloadState::kDownloading);
  EXPECT_EQ(ProcessTransfers().ActiveDownloads(), 0);
}

TEST_F(TransferTest, FilesUpToThreeMiBOrUnderThePriorityFolderMoveNow) {
  Mcb* priority = volume_->volume().Create(volume_->volume().root(), u"Priority", true);
  ASSERT_NE(priority, nullptr);
  // The priority folder is known by its inode number in special_folders. It is reset to
  // kNoSpecialFolder at the end of the test.
  volume_->volume().context()->special_folders[kSpecialPriorityFolder] =
      static_cast<int32_t>(priority->inode_number);
  struct Case {
    const char* what;
    uint64_t size;
    bool under_priority;
    bool now;
  };
  // 3 MiB is 3145728 bytes and moves now: the limit is inclusive. One byte more waits, unless the
  // file sits under the priority folder.
  const std::vector<Case> cases = {
      {"3 MiB", 3 << 20, false, true},
      {"3 MiB + 1", (3 << 20) + 1, false, false},
      {"3 MiB + 1 under the priority folder", (3 << 20) + 1, true, true},
  };
  uint64_t id = 9200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FilePair p = volume_->MakePair(u"s" + std::u16string(1, char16_t(u'a' + (id / 10) % 26)),
                                   c.size, 1, id, c.under_priority ? priority : nullptr);
    id += 10;
    EXPECT_EQ(ShouldTransferNow(drive(), p.master->inode_number), c.now);
  }
  volume_->volume().context()->special_folders[kSpecialPriorityFolder] = kNoSpecialFolder;
}

// Each upload test runs its own scheduler, so queues and marks never carry over between tests.
class UploadTest : public TransferTest {
 protected:
  // A diff inode of `size` bytes with every block dirty and data to send.
  FilePair DirtyPair(const std::u16string& name, uint64_t size, uint64_t id) {
    // Block b is filled with b + 1, so each sent piece can be matched to its block. The pair is
    // marked with data to send, made here and complete.
    FilePair p = volume_->MakePair(name, size, size, id);
    const uint32_t blocks = static_cast<uint32_t>((size + kB - 1) / kB);
    for (uint32_t b = 0; b < blocks; ++b) {
      volume_->Present(kDiffContainer, *p.d(), b, static_cast<uint8_t>(b + 1), true);
    }
    p.d()->flag_word |= kFlagDataToSend;
    p.d()->fill_position = kMadeHere;
    p.d()->sync_flags |= kSyncDataComplete;
    return p;
  }
  std::vector<uint8_t> buffer_;
  TransferScheduler scheduler_;
};

// 600 KiB is 614400 bytes: two whole 262144-byte blocks, then a 90112-byte tail. The third turn
// sends the tail and finishes, adding one row to the volume.
TEST_F(UploadTest, SixHundredKiBGoInThreeTurnsThenOneSetFlags) {
  FilePair p = DirtyPair(u"up.bin", 600 * kKiB, 10000);
  scheduler_.AddUpload(drive(), *p.d());
  // Adding the same inode a second time leaves a single upload queued. The master's uploading mark
  // is set while the upload is queued.
  scheduler_.AddUpload(drive(), *p.d());  // queued already: skipped
  EXPECT_EQ(scheduler_.Uploads().size(), 1u);
  EXPECT_NE(p.master->state_flags.load() & kMcbUploading, 0);
  const int64_t rows = volume_->volume().Rows();
  EXPECT_EQ(scheduler_.RunUploadTurn(buffer_), UploadTurn::kSentBlock);
  EXPECT_EQ(scheduler_.RunUploadTurn(buffer_), UploadTurn::kSentBlock);
  EXPECT_EQ(scheduler_.RunUploadTurn(buffer_), UploadTurn::kFinished);
  EXPECT_TRUE(scheduler_.Uploads().empty());

  std::vector<uint64_t> lengths;
  for (const auto& m : peers_.Sent(MSG_PeerPostData)) {
    const auto d = m.As<VeskMsgPeerPostData>();
    lengths.push_back(d.data().size());
    EXPECT_EQ(d.toserver(), 1);
    EXPECT_EQ(d.peerid(), kUploadPeerId);
    EXPECT_EQ(d.cmdhead().msgtype(), MSG_TYPE_Rpc);
    // The first byte is the block index plus one, so each piece matches the block at its offset.
    EXPECT_EQ(static_cast<uint8_t>(d.data()[0]), d.offset() / kB + 1);
  }
  EXPECT_EQ(lengths, (std::vector<uint64_t>{262144, 262144, 90112}));
  EXPECT_EQ(p.d()->flag_word & kFlagDataToSend, 0u);
  EXPECT_EQ(volume_->volume().Rows(), rows + 1);
  EXPECT_EQ(p.master->state_flags.load() & kMcbUploading, 0);
  for (uint32_t b = 0; b < 3; ++b) {
    // Each sent block ends remote and no longer dirty.
    EXPECT_EQ(volume_->Flags(kDiffContainer, *p.d(), b) & (core::kAdDirty | core::kAdRemote),
              core::kAdRemote);
  }
}

TEST_F(UploadTest, QuotaZeroSendsNothingAndClearsTheMark) {
  // With a quota of 0, the turn drops the upload without sending anything and clears the master's
  // uploading mark.
  volume_->volume().context()->quota_mib = 0;
  FilePair p = DirtyPair(u"quota.bin", 100 * kKiB, 10100);
  scheduler_.AddUpload(drive(), *p.d());
  EXPECT_EQ(scheduler_.RunUploadTurn(buffer_), UploadTurn::kDropped);
  EXPECT_TRUE(peers_.Sent(MSG_PeerPostData).empty());
  EXPECT_TRUE(scheduler_.Uploads().empty());
  EXPECT_EQ(p.master->state_flags.load() & kMcbUploading, 0);
}

TEST_F(UploadTest, ABusyFileWaitsAtTheTailWhileOthersGoOn) {
  FilePair busy = DirtyPair(u"busy.bin", 100 * kKiB, 10200);
  FilePair other = DirtyPair(u"other.bin", 100 * kKiB, 10300);
  // kMcbWriting on the diff node makes the first turn report kBusy and move that file behind the
  // other one.
  busy.diff->state_flags.fetch_or(kMcbWriting);
  scheduler_.AddUpload(drive(), *busy.d());
  scheduler_.AddUpload(drive(), *other.d());
  EXPECT_EQ(scheduler_.RunUploadTurn(buffer_), UploadTurn::kBusy);
  EXPECT_EQ(scheduler_.RunUploadTurn(buffer_), UploadTurn::kFinished);  // the other file
  // The busy one waits out its back-off.
  EXPECT_EQ(scheduler_.RunUploadTurn(buffer_), UploadTurn::kDropped);
  ASSERT_EQ(scheduler_.Uploads().size(), 1u);
  busy.diff->state_flags.fetch_and(static_cast<uint16_t>(~kMcbWriting));
  clock_.Advance(kBusyBackoffMs);
  EXPECT_EQ(scheduler_.RunUploadTurn(buffer_), UploadTurn::kFinished);
  EXPECT_EQ(peers_.Sent(MSG_PeerPostData).size(), 2u);
}

TEST_F(UploadTest, AFailedSendKeepsTheBlockDirtyForTheNextTurn) {
  FilePair p = DirtyPair(u"fail.bin", 100 * kKiB, 10400);
  scheduler_.AddUpload(drive(), *p.d());
  peers_.FailSends(true);
  // The turn waits out its retry pause on the clock: moved on until it ends.
  std::atomic<bool> done{false};
  // The thread writes turn, and the test reads it only after the join.
  UploadTurn turn = UploadTurn::kDropped;
  std::thread uploader([&] {
    turn = scheduler_.RunUploadTurn(buffer_);
    done = true;
  });
  // Each 2 ms real pause moves the test clock by one second, so the turn's retry pauses pass
  // quickly. The loop gives up after 60000 rounds.
  for (int i = 0; i < 60000 && !done.load(); ++i) {
    clock_.Advance(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  uploader.join();
  EXPECT_EQ(turn, UploadTurn::kFailed);
  // The failed send leaves the block dirty. Once sends succeed again, the next turn finishes and
  // clears it.
  EXPECT_NE(volume_->Flags(kDiffContainer, *p.d(), 0) & core::kAdDirty, 0);
  peers_.FailSends(false);
  EXPECT_EQ(scheduler_.RunUploadTurn(buffer_), UploadTurn::kFinished);
  EXPECT_EQ(volume_->Flags(kDiffContainer, *p.d(), 0) & core::kAdDirty, 0);
}

}  // namespace
}  // namespace vesk::client

namespace vesk::client {
namespace {

// The fake power source records each state change. The first transfer, an upload, turns the awake
// state on. The finished upload leaves it on because a download is still queued.
TEST_F(UploadTest, TheMachineIsKeptAwakeFromTheFirstTransferUntilTheLastEnds) {
  platform::FakePower power;
  platform::SetPower(&power);
  FilePair up = DirtyPair(u"awake-up.bin", 100 * kKiB, 10500);
  FilePair down = DirtyPair(u"awake-down.bin", 100 * kKiB, 10600);
  EXPECT_TRUE(power.States().empty());
  scheduler_.AddUpload(drive(), *up.d());
  EXPECT_TRUE(power.Running());
  scheduler_.AddDownload(drive(), *down.d(), DownloadState::kQueued);
  EXPECT_EQ(scheduler_.RunUploadTurn(buffer_), UploadTurn::kFinished);
  EXPECT_TRUE(power.Running());  // the download still runs
  // Its data is all there: the walk takes it off, the last transfer ends.
  scheduler_.RunDownloadWalk();
  EXPECT_TRUE(scheduler_.Downloads().empty());
  EXPECT_EQ(power.States(), (std::vector<bool>{true, false}));
  platform::SetPower(nullptr);
}

}  // namespace
}  // namespace vesk::client
