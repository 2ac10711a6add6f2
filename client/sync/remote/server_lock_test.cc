/*
 * Tests the server lock path against a scripted server. The fixture makes one file with file id
 * 601 and answers every CMD_FileLock with a success naming `holder_`, or this client when
 * `holder_` is 0. Takes run on a second thread while the test thread drains the memory queue,
 * which is what carries each answer to the waiting take. The cases check the lock values the
 * server got (1 for a take, 0 for a release) and the node's lock_owner and lock_count across
 * opens, closes, late or crossed answers and other devices' notifications.
 */
#include "client/sync/remote/server_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "client/sync/queue/mem_queue_thread.h"
#include "client/sync/remote/remote_test_support.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

using testing::kOtherClientId;
using testing::kOwnClientId;
using testing::MakeReply;
using testing::RemoteTest;
using testing::ScriptedServer;

// A request that fails to parse fails the test, yet still yields a default message, so
// LockRequests keeps going.
VeskCmdFileLock ParseLock(const ScriptedServer::Request& request) {
  VeskCmdFileLock message;
  EXPECT_EQ(ParseMessage(request.bytes.data(), request.bytes.size(), &message), kVeskOk);
  return message;
}

class ServerLockTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    file_ = v().Create(folder_, u"doc.txt", false, 601);
    ASSERT_NE(file_, nullptr);
    // The server grants a take to `holder` (0: to the asker).
    server_.SetScript([this](const ScriptedServer::Request& r) -> std::optional<std::string> {
      // Only lock commands are scripted. A release (lock 0) also gets a success naming the locker,
      // and the code under test turns that answer into a cleared owner.
      if (r.code != CMD_FileLock) return server_.Accept(r);
      // `holder_` is read on each request, so a test can set it before an open to make the server
      // name someone else.
      const int64_t locker = holder_.load() != 0 ? holder_.load() : kOwnClientId;
      return MakeReply<VeskRetFileLock>(
          r.code, VESK2_SUCCESS, r.head->fileid(),
          [&](VeskRetFileLock* reply) { reply->set_lockerid(locker); });
    });
  }

  // Takes the lock for a write-open on another thread while this one plays
  // the memory-queue thread; bounded.
  [[nodiscard]] ResultCode OpenForWrite() {
    // TakeServerLockForOpen blocks until an answer comes, and answers only arrive when the memory
    // queue is drained. So the take runs on `opener` while this thread drains. `result` is read
    // only after join, which orders it after the opener's write.
    std::atomic<bool> done{false};
    ResultCode result = kVeskError;
    std::thread opener([&] {
      result = TakeServerLockForOpen(drive(), 0, file_->record);
      done = true;
    });
    // The 10 s cap bounds the loop if no answer ever comes; the take's own wait (kLockWaitMs, 6 s)
    // normally ends it first.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < limit) {
      v().Drain(MemQueueDrain);
      std::this_thread::yield();
    }
    opener.join();
    return result;
  }
  // Lock commands the server got, as their Lock values.
  std::vector<int32_t> LockRequests() {
    // Kept in the order sent; for example {1, 0} is a take followed by its release.
    std::vector<int32_t> out;
    for (const auto& r : server_.requests()) {
      if (r.code == CMD_FileLock) out.push_back(ParseLock(r).lock());
    }
    return out;
  }

  Mcb* file_ = nullptr;
  std::atomic<int64_t> holder_{0};
};

TEST_F(ServerLockTest, OneTakePerWriteOpenAndASecondOpenCountsUp) {
  // The first open sends the one take, and the grant sets owner and count 1. The second finds this
  // client as owner and only counts up to 2, so the server sees {1}.
  ASSERT_EQ(OpenForWrite(), kVeskOk);
  EXPECT_EQ(file_->lock_owner.load(), static_cast<uint64_t>(kOwnClientId));
  EXPECT_EQ(file_->lock_count.load(), 1);
  ASSERT_EQ(OpenForWrite(), kVeskOk);
  EXPECT_EQ(file_->lock_count.load(), 2);
  EXPECT_EQ(LockRequests(), (std::vector<int32_t>{1}));
}

TEST_F(ServerLockTest, AnAnswerNamingAnotherClientDenies) {
  // The grant names another client, so the take is refused and the count stays 0.
  holder_ = kOtherClientId;
  EXPECT_EQ(OpenForWrite(), kVeskError);
  EXPECT_EQ(file_->lock_count.load(), 0);
  EXPECT_NE(file_->lock_owner.load(), static_cast<uint64_t>(kOwnClientId));
}

TEST_F(ServerLockTest, ClosingOneOfTwoOpensKeepsTheLock) {
  ASSERT_EQ(OpenForWrite(), kVeskOk);
  ASSERT_EQ(OpenForWrite(), kVeskOk);
  // With two opens, this close only lowers the count from 2 to 1; nothing is queued, so the drain
  // sends no release.
  ASSERT_EQ(ReleaseServerLockForClose(drive(), 0, file_->record), kVeskOk);
  v().Drain(MemQueueDrain);
  EXPECT_EQ(LockRequests(), (std::vector<int32_t>{1}));
  EXPECT_EQ(file_->lock_count.load(), 1);

  // The last close releases, 5 s later; the answer clears the owner.
  ASSERT_EQ(ReleaseServerLockForClose(drive(), 0, file_->record), kVeskOk);
  v().Drain(MemQueueDrain);
  EXPECT_EQ(LockRequests(), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(file_->lock_owner.load(), 0u);
}

TEST_F(ServerLockTest, AReopenBeforeTheReleaseGoesDropsIt) {
  ASSERT_EQ(OpenForWrite(), kVeskOk);
  // The count drops to 0 and the release is queued, but not yet sent.
  ASSERT_EQ(ReleaseServerLockForClose(drive(), 0, file_->record), kVeskOk);
  ASSERT_EQ(TakeServerLockForOpen(drive(), 0, file_->record), kVeskOk);  // owner: counts up
  // The queued release was dropped by the reopen, so nothing beyond the first take reaches the
  // server.
  v().Drain(MemQueueDrain);
  EXPECT_EQ(LockRequests(), (std::vector<int32_t>{1}));
  EXPECT_EQ(file_->lock_owner.load(), static_cast<uint64_t>(kOwnClientId));
  EXPECT_EQ(file_->lock_count.load(), 1);
}

TEST_F(ServerLockTest, ALateGrantIsGivenBack) {
  // A wait of 0 gives up before any answer, so the count is never raised.
  EXPECT_EQ(LockFileOnServer(drive(), 0, file_->record, 0), kVeskError);  // gives up at once
  v().Drain(MemQueueDrain);  // the take goes; its grant finds no wait
  EXPECT_EQ(LockRequests(), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(file_->lock_count.load(), 0);
  EXPECT_EQ(file_->lock_owner.load(), 0u);  // released and cleared
}

TEST_F(ServerLockTest, TwoWaitsAnsweredInReverseOrderEachGetTheirOwnVerdict) {
  Mcb* second = v().Create(folder_, u"other.txt", false, 602);
  ASSERT_NE(second, nullptr);
  // Each result starts at the opposite of what is expected, so a thread that never writes its
  // result fails the checks.
  ResultCode first_result = kVeskOk;
  ResultCode second_result = kVeskError;
  std::thread a([&] { first_result = LockFileOnServer(drive(), 0, file_->record, 30000); });
  std::thread b([&] { second_result = LockFileOnServer(drive(), 0, second->record, 30000); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Both waits must exist before any answer is sent; an answer that arrived earlier would find no
  // wait and be given back.
  while (OpenLockWaits() < 2 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  ASSERT_EQ(OpenLockWaits(), 2u);
  // Answers are matched by file id, not by age: file 602's grant reaches `b` even though `a`'s
  // wait is older.
  SignalLockReply(kOwnClientId, 602);    // the second file's grant first
  SignalLockReply(kOtherClientId, 601);  // then the first file's refusal
  a.join();
  b.join();
  EXPECT_EQ(first_result, kVeskError);
  EXPECT_EQ(second_result, kVeskOk);
  EXPECT_EQ(second->lock_owner.load(), static_cast<uint64_t>(kOwnClientId));
  EXPECT_EQ(file_->lock_count.load(), 0);
}

TEST_F(ServerLockTest, AnotherDevicesLockRedrawsOnlyWhenTheOwnerChanges) {
  MsgFileLockArgs args;
  args.head = Head(601);
  args.lock = 1;
  args.locker_id = kOtherClientId;
  OnMsgFileLock(args);
  // Each notification about another device schedules one piece of work, and RunDue runs it.
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(file_->lock_owner.load(), static_cast<uint64_t>(kOtherClientId));
  ASSERT_EQ(notices_.Notices().size(), 1u);
  EXPECT_EQ(notices_.Notices()[0].event, platform::kShcneUpdateItem);
  // The owner is unchanged, so the work runs but no second redraw notice is posted.
  OnMsgFileLock(args);  // the same owner again
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(notices_.Notices().size(), 1u);
  args.lock = 0;
  args.locker_id = 0;
  // The release sets the owner to 0, a change, so a second notice follows.
  OnMsgFileLock(args);
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(file_->lock_owner.load(), 0u);
  EXPECT_EQ(notices_.Notices().size(), 2u);
  // Our own lock, told back to us, is ignored.
  args.head.client_uuid = testing::kOwnClientUuid;
  args.locker_id = kOwnClientId;
  OnMsgFileLock(args);
  EXPECT_EQ(RunDue(), 0);
}

}  // namespace
}  // namespace vesk::client
