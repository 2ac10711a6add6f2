// The process's transfer threads start with the downloads a stopped client
// left unfinished. A program of its own: once the process's threads are
// stopped, the process's download requests stay stopped too.
#include <gtest/gtest.h>

#include <memory>

#include "client/sync/transfer/transfer_test_support.h"
#include "client/sync/work/delayed_work_queue.h"

namespace vesk::client {
namespace {

class TransferStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(&clock_);
    InitDelayedWorkQueue();
    volume_ = std::make_unique<testing::TransferVolume>();
    ASSERT_TRUE(volume_->ok());
  }
  void TearDown() override {
    StopTransferThreads();
    ProcessWorkQueue().Stop();
    volume_.reset();
    platform::SetClock(nullptr);
  }

  testing::QueueTestClock clock_;
  testing::PeerRecorder peers_;
  std::unique_ptr<testing::TransferVolume> volume_;
};

TEST_F(TransferStartTest, TheThreadsStartWithTheUnfinishedDownloadsOfMountedDrives) {
  const testing::LeftDownloads left = testing::LeaveDownloads(*volume_);
  // The clock never moves: the requests do not wait for the idle rescan.
  ASSERT_TRUE(StartTransferThreads());
  const bool asked = peers_.WaitFor(CMD_PeerGetFile, 2);
  // Read after the stop: no request can come after it.
  StopTransferThreads();
  ASSERT_TRUE(asked);
  testing::ExpectAskedForTheMissingBlocksOnly(peers_, left.half);
}

}  // namespace
}  // namespace vesk::client
