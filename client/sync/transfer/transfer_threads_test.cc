// The transfer threads on a clock that moves only when told: the limit of
// active downloads, the watchdog's stall marks, a GUI program that hangs,
// and a stop while a download start keeps failing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "client/common/sync_flags.h"
#include "client/sync/transfer/transfer_test_support.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/sync/work/held_node.h"

namespace vesk::client {
namespace {

using testing::FilePair;
using testing::PeerRecorder;
using testing::QueueTestClock;
using testing::TransferVolume;

constexpr uint64_t kB = kTransferBlockSize;
constexpr auto kBound = std::chrono::seconds(60);

// Polls `done` every few ms for at most kBound.
template <typename Done>
bool Eventually(Done done) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs `call` on its own thread; true when it returned within kBound.
bool ReturnsSoon(std::function<void()> call) {
  auto done = std::async(std::launch::async, std::move(call));
  return done.wait_for(kBound) == std::future_status::ready;
}

class TransferThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(&clock_);
    InitDelayedWorkQueue();
    volume_ = std::make_unique<TransferVolume>();
    ASSERT_TRUE(volume_->ok());
    scheduler_.SetIdleRescan([] {});
  }
  void TearDown() override {
    peers_.HangSends(nullptr);
    scheduler_.Stop();
    ProcessWorkQueue().Stop();
    volume_.reset();
    platform::SetClock(nullptr);
  }
  int32_t drive() const { return volume_->drive(); }
  FilePair Pair(int i) {
    return volume_->MakePair(Name(i), kB, kB, static_cast<uint64_t>(20000 + i * 10));
  }
  static std::u16string Name(int i) {
    std::u16string name = u"file";
    for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
    return name;
  }
  size_t Asked() { return peers_.Sent(CMD_PeerGetFile).size(); }
  DownloadState StateOf(const FilePair& p) {
    for (const DownloadEntry& e : scheduler_.Downloads()) {
      if (e.inode == p.diff->inode_number) return e.state;
    }
    return DownloadState::kDone;
  }

  QueueTestClock clock_;
  PeerRecorder peers_;
  std::unique_ptr<TransferVolume> volume_;
  TransferScheduler scheduler_;
};

TEST_F(TransferThreadsTest, TheEighteenthDownloadWaitsForAFreeSlot) {
  std::vector<FilePair> pairs;
  for (int i = 0; i < kMaxActiveDownloads + 1; ++i) pairs.push_back(Pair(i));
  ASSERT_TRUE(scheduler_.Start());
  for (const FilePair& p : pairs) scheduler_.AddDownload(drive(), *p.d(), DownloadState::kQueued);
  ASSERT_TRUE(Eventually([&] { return Asked() >= kMaxActiveDownloads; }));
  ASSERT_TRUE(Eventually([&] { return scheduler_.ActiveDownloads() == kMaxActiveDownloads; }));
  EXPECT_EQ(StateOf(pairs.back()), DownloadState::kQueued);
  EXPECT_EQ(Asked(), static_cast<size_t>(kMaxActiveDownloads));

  // One finishes: the waiting one starts.
  pairs.front().d()->sync_flags |= kSyncDataComplete;
  scheduler_.WakeDownloads();
  ASSERT_TRUE(Eventually([&] { return Asked() == kMaxActiveDownloads + 1u; }));
  const auto last = peers_.Sent(CMD_PeerGetFile).back().As<VeskCmdPeerGetFile>();
  EXPECT_EQ(last.cmdhead().fileid(), static_cast<int64_t>(pairs.back().d()->file_id));
  EXPECT_TRUE(Eventually([&] { return scheduler_.ActiveDownloads() == kMaxActiveDownloads; }));
}

TEST_F(TransferThreadsTest, TheWatchdogMarksAStallAfterFortySecondsUnlessOneAheadProgresses) {
  FilePair ahead = Pair(1);
  FilePair queued = Pair(7);
  FilePair behind = Pair(2);
  scheduler_.AddDownload(drive(), *ahead.d(), DownloadState::kDownloading);
  scheduler_.AddDownload(drive(), *queued.d(), DownloadState::kQueued);
  scheduler_.AddDownload(drive(), *behind.d(), DownloadState::kDownloading);
  clock_.Advance(39000);
  scheduler_.MarkDownloadProgress(ahead.d()->file_id);
  clock_.Advance(kStallMs - 1 - 39000);
  EXPECT_FALSE(scheduler_.RunWatchdogPass());
  // 40 s without progress, but the one ahead made some: it waits.
  clock_.Advance(1);
  EXPECT_FALSE(scheduler_.RunWatchdogPass());
  EXPECT_EQ(StateOf(behind), DownloadState::kDownloading);
  // Nothing from either for 40 s more: both stall.
  clock_.Advance(kStallMs);
  EXPECT_TRUE(scheduler_.RunWatchdogPass());
  EXPECT_EQ(StateOf(ahead), DownloadState::kStalled);
  EXPECT_EQ(StateOf(behind), DownloadState::kStalled);
  EXPECT_EQ(StateOf(queued), DownloadState::kQueued);

  // A stalled download has its requests dropped and starts again at the tail.
  scheduler_.RunDownloadWalk();
  EXPECT_EQ(peers_.Sent(CMD_PeerRemoveRequest).size(), 2u);
  const auto downloads = scheduler_.Downloads();
  ASSERT_EQ(downloads.size(), 3u);
  EXPECT_EQ(downloads[0].inode, queued.diff->inode_number);
  EXPECT_EQ(downloads[2].inode, behind.diff->inode_number);
  for (const DownloadEntry& e : downloads) EXPECT_EQ(e.state, DownloadState::kDownloading);
  EXPECT_EQ(Asked(), 3u);
}

TEST_F(TransferThreadsTest, TheRunningWatchdogMarksAStallWithinFortyEightSeconds) {
  FilePair p = Pair(3);
  ASSERT_TRUE(scheduler_.Start());
  scheduler_.AddDownload(drive(), *p.d(), DownloadState::kQueued);
  ASSERT_TRUE(Eventually([&] { return Asked() == 1; }));
  // Time moves one watchdog period at a time, each while the watchdog
  // waits; the stall is marked between 40 s and 48 s after the start.
  uint64_t moved = 0;
  auto stalled = [&] {
    return StateOf(p) == DownloadState::kStalled || !peers_.Sent(CMD_PeerRemoveRequest).empty();
  };
  while (moved < 2 * kStallMs && !stalled()) {
    const uint64_t waits = scheduler_.watchdog_waits();
    ASSERT_TRUE(Eventually([&] { return scheduler_.watchdog_waits() > 0; }));
    clock_.Advance(kWatchdogPeriodMs);
    moved += kWatchdogPeriodMs;
    ASSERT_TRUE(Eventually([&] { return scheduler_.watchdog_waits() > waits; }));
  }
  EXPECT_GE(moved, kStallMs);
  EXPECT_LE(moved, kStallMs + kWatchdogPeriodMs);
  EXPECT_TRUE(Eventually([&] { return Asked() == 2; }));
}

TEST_F(TransferThreadsTest, AHangingGuiProgramHoldsNoLock) {
  FilePair first = Pair(4);
  FilePair second = Pair(5);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  peers_.HangSends([released] { released.wait(); });
  ASSERT_TRUE(scheduler_.Start());
  scheduler_.AddDownload(drive(), *first.d(), DownloadState::kQueued);
  ASSERT_TRUE(peers_.WaitFor(CMD_PeerGetFile, 1));  // the download thread is in its send
  EXPECT_TRUE(
      ReturnsSoon([&] { scheduler_.AddDownload(drive(), *second.d(), DownloadState::kQueued); }));
  EXPECT_TRUE(ReturnsSoon([&] { scheduler_.MarkDownloadProgress(first.d()->file_id); }));
  EXPECT_TRUE(ReturnsSoon([&] { scheduler_.RunWatchdogPass(); }));
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return Asked() == 2; }));
}

TEST_F(TransferThreadsTest, StopEndsADownloadStartThatKeepsFailing) {
  FilePair p = Pair(6);
  peers_.FailSends(true);
  ASSERT_TRUE(scheduler_.Start());
  scheduler_.AddDownload(drive(), *p.d(), DownloadState::kQueued);
  ASSERT_TRUE(peers_.WaitFor(CMD_PeerGetFile, 1));
  // Retries come after 3 s of the clock.
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(500);
    return Asked() >= 2;
  }));
  // Between attempts the entry is queued again and not counted.
  EXPECT_TRUE(Eventually(
      [&] { return StateOf(p) == DownloadState::kQueued && scheduler_.ActiveDownloads() == 0; }));
  EXPECT_TRUE(ReturnsSoon([&] { scheduler_.Stop(); }));
}

TEST_F(TransferThreadsTest, UploadsRunOnTheirThreadUntilTheListIsEmpty) {
  FilePair a = volume_->MakePair(u"ua.bin", 2 * kB, 2 * kB, 30000);
  FilePair b = volume_->MakePair(u"ub.bin", kB, kB, 30010);
  for (const FilePair* p : {&a, &b}) {
    const uint32_t blocks = static_cast<uint32_t>((p->d()->size + kB - 1) / kB);
    for (uint32_t i = 0; i < blocks; ++i) volume_->Present(kDiffContainer, *p->d(), i, 1, true);
    p->d()->flag_word |= kFlagDataToSend;
  }
  ASSERT_TRUE(scheduler_.Start());
  scheduler_.AddUpload(drive(), *a.d());
  scheduler_.AddUpload(drive(), *b.d());
  ASSERT_TRUE(peers_.WaitFor(MSG_PeerPostData, 3));
  EXPECT_TRUE(Eventually([&] { return scheduler_.Uploads().empty(); }));
  // The uploader clears the flag under the diff node's spin lock: read it so.
  EXPECT_TRUE(Eventually([&] {
    HeldNode node(drive(), kDiffContainer,
                  [&] { return McbOfInode(drive(), kDiffContainer, b.d()->inode_number); });
    node.Lock("test", __LINE__);
    const bool sent = (b.d()->flag_word & kFlagDataToSend) == 0;
    node.Unlock();
    return sent;
  }));
  // One file is finished before the next starts.
  std::vector<int64_t> order;
  for (const auto& m : peers_.Sent(MSG_PeerPostData)) {
    order.push_back(m.As<VeskMsgPeerPostData>().cmdhead().fileid());
  }
  EXPECT_EQ(order, (std::vector<int64_t>{30001, 30001, 30011}));
}

TEST_F(TransferThreadsTest, UnfinishedDownloadsOfADriveAreQueuedAndAskOnlyForWhatIsMissing) {
  const testing::LeftDownloads left = testing::LeaveDownloads(*volume_);
  scheduler_.QueueIncompleteDownloads(drive());
  const std::vector<DownloadEntry> queued = scheduler_.Downloads();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].inode, left.half.diff->inode_number);
  EXPECT_EQ(queued[0].state, DownloadState::kQueued);
  // Once more (the mount after the threads' start): still one entry.
  scheduler_.QueueIncompleteDownloads(drive());
  EXPECT_EQ(scheduler_.Downloads().size(), 1u);

  // The clock never moves: no idle rescan is needed for the requests.
  ASSERT_TRUE(scheduler_.Start());
  ASSERT_TRUE(peers_.WaitFor(CMD_PeerGetFile, 2));
  EXPECT_TRUE(Eventually([&] { return StateOf(left.half) == DownloadState::kDownloading; }));
  testing::ExpectAskedForTheMissingBlocksOnly(peers_, left.half);
}

}  // namespace
}  // namespace vesk::client
