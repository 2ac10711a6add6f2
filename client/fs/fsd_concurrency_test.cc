/*
 * Drives the dispatcher's callback from several threads at once, the way channel threads do. The
 * tests check that draining a volume's gate waits for a request still running and refuses requests
 * that arrive meanwhile. They also check that requests racing repeated unpublish and publish
 * cycles always get either a full reply or a 24-byte refusal. Finally, mixed requests on shared
 * inodes must leave every inode's load count where it started and no request in flight.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "client/common/sync_flags.h"
#include "client/fs/fsd_handlers.h"
#include "client/fs/fsd_test_support.h"

namespace vesk::client::testing {
namespace {

// Waits until `condition` holds, at most 20 s; false when it never did.
template <typename Condition>
bool WaitUntil(Condition condition) {
  // The loop yields instead of sleeping, so a condition is seen soon after it turns true. The 20 s
  // limit turns a hang into a test failure.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

class FsdConcurrencyTest : public FsdFixture {
 protected:
  // Runs one request straight through the callback, as a channel thread does.
  std::vector<uint8_t> Call(uint32_t code, const std::vector<uint8_t>& request,
                            uint32_t* size_out = nullptr) {
    // The reply is prefilled with kReplyFill and the size word with 0xEEEEEEEE, so any byte or
    // word the callback leaves alone can be recognized.
    std::vector<uint8_t> reply(1024, kReplyFill);
    uint32_t size = 0xEEEEEEEE;
    EXPECT_EQ(callback_(code, request.data(), request.size(), reply.data(), reply.size(), &size),
              1);
    if (size_out != nullptr) *size_out = size;
    return reply;
  }
  // The 36-byte request matches the check-inode-access row's minimum. It carries the process at
  // 24, the inode at 28 and the desired access at 32.
  std::vector<uint8_t> AccessRequest(uint32_t process, uint32_t inode, uint32_t desired) {
    auto request = Request(36);
    Set<uint32_t>(request, 24, process);
    Set<uint32_t>(request, 28, inode);
    Set<uint32_t>(request, 32, desired);
    return request;
  }
  void SetUp() override {
    FsdFixture::SetUp();
    callback_ = dispatcher_->Callback();
  }

  DriverRequestCallback callback_;
};

TEST_F(FsdConcurrencyTest, DrainWaitsForABlockedAccessCheck) {
  Mcb* file = NewItem(u"locked.txt");
  file->record->file_id = 12;
  file->record->sync_flags = kSyncDataComplete;
  std::promise<void> entered;
  std::promise<void> let_go;
  std::shared_future<void> go = let_go.get_future().share();
  // This hook runs inside the access check and blocks it there. That keeps one request admitted
  // through the gate until the test lets it go.
  log_.inside_lock = [&entered, go] {
    entered.set_value();
    go.wait();
  };
  // Process 1 is neither the client nor the GUI program.
  auto check = std::async(std::launch::async, [&] {
    uint32_t size = 0;
    auto reply = Call(kFsdCheckInodeAccess, AccessRequest(1, file->inode_number, 0x2), &size);
    return std::make_pair(size, reply[28]);
  });
  // The unmount starts only after the check has entered. The drain then really has a request in
  // flight to wait for.
  entered.get_future().wait();
  std::atomic<bool> drained{false};
  std::thread unmount([&] {
    context_->gate.CloseAndDrain();
    drained = true;
  });
  // The gate closes at once; the drain waits for the check in flight.
  const bool closed = WaitUntil([&] { return !context_->gate.is_open(); });
  EXPECT_TRUE(closed);
  // The closed gate still counts the blocked check, and the drain thread has not returned yet.
  EXPECT_EQ(context_->gate.in_flight(), 1u);
  EXPECT_FALSE(drained.load());
  // A request arriving now is refused, and since the volume is still
  // published nothing is released.
  uint32_t size = 0;
  // The gate refuses a 24-byte load-super request with kNtUnsuccessful. GroupID is still set, so
  // the dispatcher posts no release, which the empty Released() confirms below.
  auto refused = Call(kFsdLoadSuper, Request(24), &size);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(At<uint32_t>(refused, kFsdReplyStatusOffset), kNtUnsuccessful);
  let_go.set_value();
  unmount.join();
  EXPECT_TRUE(drained.load());
  const auto [check_size, denied] = check.get();
  // The check, once let go, still gets its full 32-byte reply, even though the gate was closed
  // while it ran.
  EXPECT_EQ(check_size, 32u);
  EXPECT_EQ(denied, 0);
  EXPECT_TRUE(Released().empty());
  log_.inside_lock = nullptr;
  // The drain left the gate closed, so the context is published again, as the race test does after
  // each drain.
  PublishDriveContext(context_, kGroupId);
}

TEST_F(FsdConcurrencyTest, RequestsRacingPublishAndClear) {
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      while (!stop.load()) {
        uint32_t size = 0;
        auto reply = Call(kFsdLoadSuper, Request(24), &size);
        const uint32_t status = At<uint32_t>(reply, kFsdReplyStatusOffset);
        // Every reply must be one of exactly two shapes. A served load-super reply is 128 bytes
        // with success. A refused one is 24 bytes with kNtUnsuccessful. Any other mix of size and
        // status fails the test.
        if (size == 128 && status == kNtSuccess) {
          served++;
        } else {
          EXPECT_EQ(size, 24u);
          EXPECT_EQ(status, kNtUnsuccessful);
          refused++;
        }
      }
    });
  }
  // Each round waits until some request has been answered while the volume
  // was published, so the senders really race the clear and the publish.
  bool stalled = false;
  for (int round = 0; round < 200; ++round) {
    const int answered = served.load() + refused.load();
    if (!WaitUntil([&] { return served.load() + refused.load() != answered; })) {
      stalled = true;
      break;
    }
    // Each round drains, clears GroupID and publishes again, while four senders keep calling.
    // Requests land before, during and after the gap.
    context_->gate.CloseAndDrain();
    // After CloseAndDrain returns, no request may still be inside the gate.
    EXPECT_EQ(context_->gate.in_flight(), 0u);
    context_->GroupID.store(0);
    PublishDriveContext(context_, kGroupId);
  }
  stop = true;
  for (std::thread& t : senders) t.join();
  EXPECT_FALSE(stalled) << "no request answered";
  // Each round waits for at least one new answer, so 200 finished rounds give at least 200
  // answers.
  EXPECT_GE(served.load() + refused.load(), 200);
}

TEST_F(FsdConcurrencyTest, EightThreadsOfMixedRequests) {
  std::vector<Mcb*> files;
  for (int i = 0; i < 8; ++i) {
    Mcb* f = NewItem(u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
    f->record->file_id = 100 + i;
    f->record->sync_flags = kSyncDataComplete;
    files.push_back(f);
  }
  std::vector<int16_t> base;
  // The load counts before the run are recorded. Each iteration below pairs one load with one
  // unload, so the counts must come back to these values.
  for (Mcb* f : files) base.push_back(LoadCount(f->inode_number));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Offsetting the file by the thread number makes several threads use the same inode in
        // every step.
        const uint32_t inode = files[(t + i) % files.size()]->inode_number;
        auto load = Request(28);
        Set<uint32_t>(load, 24, inode);
        uint32_t size = 0;
        auto reply = Call(kFsdLoadInode, load, &size);
        // This ASSERT only ends the thread's lambda, not the test. The other threads keep running.
        ASSERT_EQ(size, 88u);
        // Desired access alternates between 0x2 on every third iteration and 0x1 otherwise. Both
        // paths of the check therefore run concurrently.
        Call(kFsdCheckInodeAccess, AccessRequest(1, inode, (i % 3 == 0) ? 0x2 : 0x1));
        auto space = Request(44);
        Set<uint32_t>(space, 28, inode);
        Set<int32_t>(space, 40, 4096);
        Call(kFsdCheckSpace, space, &size);
        EXPECT_EQ(size, 32u);
        auto process = Request(28);
        Set<uint32_t>(process, 24, 1);
        Call(kFsdCheckProcessAccess, process);
        auto unload = Request(36);
        Set<uint32_t>(unload, 24, inode);
        Set<uint32_t>(unload, 28, 1);
        Call(kFsdUnloadInode, unload, &size);
        EXPECT_EQ(size, 24u);
        EXPECT_EQ(At<uint32_t>(reply, kFsdReplyStatusOffset), kNtSuccess);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < files.size(); ++i) {
    // An unbalanced or lost load or unload under concurrency shows up here as a changed count.
    EXPECT_EQ(LoadCount(files[i]->inode_number), base[i]);
  }
  EXPECT_EQ(context_->gate.in_flight(), 0u);
}

}  // namespace
}  // namespace vesk::client::testing
