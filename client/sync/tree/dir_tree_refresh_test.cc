#include "client/sync/tree/dir_tree_refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "client/common/guid_text.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/remote/remote_notice.h"
#include "client/sync/tree/merge_effects.h"
#include "client/sync/tree/pushed_tree_test_support.h"
#include "client/volume/drive_context.h"
#include "client/volume/tree_test_support.h"
#include "core/records.h"
#include "platform/testing/fake_clock.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

// The server's side: answers every tree request with `status` and a root
// holding one file, and records the (drive group, code) of each message.
class FakeServer {
 public:
  [[nodiscard]] ResultCode Send(const void* data, size_t size, std::string* reply) {
    VeskCmdGetDirTree2 request;
    if (ParseMessage(data, size, &request) != kVeskOk) return kVeskError;
    {
      std::unique_lock<std::mutex> guard(lock_);
      sent_.push_back({request.cmdhead().groupid(), request.cmdhead().cmdtype()});
      // A held send waits until it is let go, or fails as the channels close.
      opened_.wait(guard, [this] { return !hold_ || closed_; });
      if (closed_) return kVeskError;
      if (unanswered_ > 0) {
        --unanswered_;
        return kVeskError;
      }
    }
    if (request.cmdhead().cmdtype() != CMD_GetDirTree2) return kVeskOk;
    VeskRetGetDirTree2 answer;
    answer.mutable_cmdhead()->CopyFrom(request.cmdhead());
    answer.mutable_status()->set_status(static_cast<VeskStatusCode>(status));
    Guid g{};
    VeskFile* root = answer.add_files1();
    root->set_id(1);
    root->set_parentid(1);
    root->set_name("root");
    root->set_fsflags(core::kAttributeDirectory);
    root->set_uuid(UuidToStr36(g));
    VeskFile* file = answer.add_files1();
    file->set_id(9);
    file->set_parentid(1);
    file->set_name("from server");
    reinterpret_cast<uint8_t*>(&g)[0] = 9;
    file->set_uuid(UuidToStr36(g));
    *reply = answer.SerializeAsString();
    return kVeskOk;
  }
  std::vector<std::pair<int32_t, int32_t>> Sent() {
    std::lock_guard<std::mutex> guard(lock_);
    return sent_;
  }
  // Bounded poll for a message of `group`.
  bool WaitFor(int32_t group) {
    for (int i = 0; i < 12000; ++i) {
      for (const auto& [g, code] : Sent()) {
        if (g == group) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Hold() {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = true;
  }
  void LetGo() {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = false;
    opened_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    opened_.notify_all();
  }
  // The next `n` sends get no answer (a server that is down).
  void LeaveUnanswered(int n) {
    std::lock_guard<std::mutex> guard(lock_);
    unanswered_ = n;
  }
  int32_t status = VESK2_SUCCESS;

 private:
  int unanswered_ = 0;
  std::mutex lock_;
  std::condition_variable opened_;
  bool hold_ = false;
  bool closed_ = false;
  std::vector<std::pair<int32_t, int32_t>> sent_;
};

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.ok());
    ASSERT_TRUE(b_.ok());
    platform::SetClock(&clock_);
    SetMergeEffects(&QuietMergeEffects());
    QueueHooks hooks;
    hooks.send = [this](const void* d, size_t n, std::string* r) { return server_.Send(d, n, r); };
    SetQueueHooks(hooks);
    for (auto* v : {&a_, &b_}) {
      DriveContext* c = GetDriveContext(v->drive());
      for (auto& f : c->special_folders) f.store(kNoSpecialFolder);
    }
    GetDriveContext(a_.drive())->GroupID.store(5);
    GetDriveContext(b_.drive())->GroupID.store(6);
    ASSERT_TRUE(InitDirTreeRefresh());
  }
  void TearDown() override {
    StopDirTreeRefresh();
    GetDriveContext(a_.drive())->GroupID.store(0);
    GetDriveContext(b_.drive())->GroupID.store(0);
    SetQueueHooks(QueueHooks{});
    SetMergeEffects(nullptr);
    platform::SetClock(nullptr);
  }
  // Bounded poll until drive A's group has had `n` tree requests.
  bool WaitForTreeRequests(int n) {
    for (int i = 0; i < 12000; ++i) {
      if (Sends(5, CMD_GetDirTree2) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Queues a refresh of drive B and waits for its tree request: every
  // request queued before it has been handled (sent or deferred) by then,
  // and so has every deferral already due.
  void PassMarker() {
    const int before = Sends(6, CMD_GetDirTree2);
    ASSERT_EQ(RequireUpdateLocalDirTree(b_.drive(), 6), kVeskOk);
    for (int i = 0; i < 12000 && Sends(6, CMD_GetDirTree2) == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(Sends(6, CMD_GetDirTree2), before);
  }
  int Sends(int32_t group, int32_t code) {
    int n = 0;
    for (const auto& [g, c] : server_.Sent()) n += (g == group && c == code) ? 1 : 0;
    return n;
  }

  platform::FakeClock clock_{0};  // a first request at tick 0 must go out
  testing::TreeVolume a_{7};
  testing::TreeVolume b_{8};
  FakeServer server_;
};

TEST_F(RefreshTest, OneTreeRequestPerWindowAndStaleGroupsDropped) {
  ASSERT_EQ(RequireUpdateLocalDirTree(a_.drive(), 5), kVeskOk);
  ASSERT_EQ(RequireUpdateLocalDirTree(a_.drive(), 5), kVeskOk);   // in the window: deferred
  ASSERT_EQ(RequireUpdateLocalDirTree(a_.drive(), 77), kVeskOk);  // another group: dropped
  ASSERT_EQ(RequireUpdateLocalDirTree(b_.drive(), 6), kVeskOk);   // handled after the above
  ASSERT_TRUE(server_.WaitFor(6));
  EXPECT_EQ(Sends(5, CMD_GetDirTree2), 1);
  // Only a new file came: no change, no notice; the file is there.
  EXPECT_EQ(Sends(5, CMD_FsUpdateNotify), 0);
  EXPECT_EQ(a_.Snapshot().count(u"\\from server"), 1u);
  EXPECT_EQ(RequireUpdateLocalDirTree(-1, 5), kVeskError);
}

TEST_F(RefreshTest, RequestsInsideTheWindowCoalesceIntoOneRefreshAfterIt) {
  ASSERT_EQ(RequireUpdateLocalDirTree(a_.drive(), 5), kVeskOk);  // at tick 0
  ASSERT_TRUE(WaitForTreeRequests(1));
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(1000);
    ASSERT_EQ(RequireUpdateLocalDirTree(a_.drive(), 5), kVeskOk);
  }
  // B's window is its own; it starts at tick 3000 and ends at 11000.
  PassMarker();
  EXPECT_EQ(Sends(5, CMD_GetDirTree2), 1);  // still inside A's window

  // The window passes: the three requests make exactly one refresh.
  clock_.Advance(kTreeRequestWindowMs - 3000);
  ASSERT_TRUE(WaitForTreeRequests(2));
  clock_.Advance(kTreeRequestWindowMs + 3000);  // past every window
  PassMarker();                                 // a due deferral of A would have gone out before it
  EXPECT_EQ(Sends(5, CMD_GetDirTree2), 2);
}

TEST_F(RefreshTest, ARequestDuringARefreshIsNotCoveredByIt) {
  ASSERT_EQ(RequireUpdateLocalDirTree(a_.drive(), 5), kVeskOk);  // at tick 0
  ASSERT_TRUE(WaitForTreeRequests(1));
  ASSERT_EQ(RequireUpdateLocalDirTree(a_.drive(), 5), kVeskOk);  // deferred
  PassMarker();
  // The deferred refresh starts and hangs in its send; a request now may
  // mean a change its answer does not hold yet.
  server_.Hold();
  clock_.Advance(kTreeRequestWindowMs);
  ASSERT_TRUE(WaitForTreeRequests(2));
  ASSERT_EQ(RequireUpdateLocalDirTree(a_.drive(), 5), kVeskOk);
  server_.LetGo();
  clock_.Advance(kTreeRequestWindowMs);
  ASSERT_TRUE(WaitForTreeRequests(3));
}

// The server changed an item after it read the tree, and its notice came
// before the answer: the merge of that answer may have undone the change.
TEST_F(RefreshTest, ANoticeTakenWhileTheTreeIsReadAsksOneMoreRefresh) {
  GuiMsgHead head;
  head.group_id = 5;
  head.file_id = 9;
  // A notice before the request: the answer holds its change.
  ASSERT_EQ(NoticeDrive(head, "rename"), a_.drive());
  server_.Hold();
  ASSERT_EQ(RequireUpdateLocalDirTree(a_.drive(), 5), kVeskOk);  // at tick 0
  ASSERT_TRUE(WaitForTreeRequests(1));
  ASSERT_EQ(NoticeDrive(head, "rename"), a_.drive());
  server_.LetGo();
  PassMarker();  // A's refresh is over
  EXPECT_EQ(Sends(5, CMD_GetDirTree2), 1);
  clock_.Advance(kTreeRequestWindowMs);
  ASSERT_TRUE(WaitForTreeRequests(2));
  // That refresh took no notice while its tree was read: nothing follows.
  clock_.Advance(kTreeRequestWindowMs + 1000);
  PassMarker();
  EXPECT_EQ(Sends(5, CMD_GetDirTree2), 2);
}

// A tree request that gets no answer (the server is down, or restarting)
// leaves the refresh to be done: it is asked again after the window, and a
// refresh that got its answer asks nothing more.
TEST_F(RefreshTest, ATreeRequestWithoutAnAnswerIsAskedAgain) {
  server_.LeaveUnanswered(1);
  ASSERT_EQ(RequireUpdateLocalDirTree(a_.drive(), 5), kVeskOk);  // at tick 0
  ASSERT_TRUE(WaitForTreeRequests(1));
  PassMarker();
  EXPECT_EQ(Sends(5, CMD_GetDirTree2), 1);
  clock_.Advance(kTreeRequestWindowMs);
  ASSERT_TRUE(WaitForTreeRequests(2));
  clock_.Advance(kTreeRequestWindowMs + 1000);
  PassMarker();
  EXPECT_EQ(Sends(5, CMD_GetDirTree2), 2);
}

TEST_F(RefreshTest, ARefusedAnswerChangesNothing) {
  server_.status = VESK2_SUCCESS + 1;
  const auto before = a_.Snapshot();
  ASSERT_EQ(RequireUpdateLocalDirTree(a_.drive(), 5), kVeskOk);
  ASSERT_EQ(RequireUpdateLocalDirTree(b_.drive(), 6), kVeskOk);
  ASSERT_TRUE(server_.WaitFor(6));
  // The marker's own merge may still run; drive A's is over.
  EXPECT_EQ(a_.Snapshot(), before);
  EXPECT_EQ(Sends(5, CMD_FsUpdateNotify), 0);
}

TEST_F(RefreshTest, AllDrivesInDriveOrder) {
  ASSERT_EQ(RequireUpdateLocalDirTree(99, 0), kVeskOk);
  ASSERT_TRUE(server_.WaitFor(6));
  const auto sent = server_.Sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, 5);
}

TEST_F(RefreshTest, StopWhileASendHangsMergesNothing) {
  server_.Hold();
  ASSERT_EQ(RequireUpdateLocalDirTree(a_.drive(), 5), kVeskOk);
  ASSERT_TRUE(server_.WaitFor(5));
  const auto before = a_.Snapshot();
  std::thread stopper([] { StopDirTreeRefresh(); });
  server_.Close();  // shutdown closes the channels: the send fails
  stopper.join();
  EXPECT_EQ(a_.Snapshot(), before);
}

// The order in which the merges made their new files.
std::vector<std::string>* g_created = nullptr;
std::mutex g_created_lock;

// A tree pushed while a refresh's request is on its way is merged at once:
// the GUI listener that brings it never waits for a round trip. The
// refresh's answer may be older than the pushed tree, so it is not merged
// over it; the tree is asked for again after the window.
TEST_F(RefreshTest, APushDuringARefreshsRoundTripIsMergedAtOnce) {
  static const MergeEffects kOrder = {
      QuietMergeEffects().remote_delete,
      QuietMergeEffects().remote_rename,
      QuietMergeEffects().remote_set_version,
      [](int32_t, uint32_t event, Mcb* node) {
        if (event != 2) return;
        std::lock_guard<std::mutex> guard(g_created_lock);
        g_created->push_back(std::string(node->name.begin(), node->name.end()));
      },
      QuietMergeEffects().diff_files_for_list,
      QuietMergeEffects().request_acl,
      QuietMergeEffects().rescan_diff_folder,
  };
  std::vector<std::string> created;
  auto created_now = [&] {
    std::lock_guard<std::mutex> guard(g_created_lock);
    return created;
  };
  g_created = &created;
  SetMergeEffects(&kOrder);
  server_.Hold();
  ASSERT_EQ(RequireUpdateLocalDirTree(a_.drive(), 5), kVeskOk);
  ASSERT_TRUE(server_.WaitFor(5));  // the refresh's request is on its way
  const VeskCmdUpdateLocalDirTree push = testing::PushOfOneFile(a_.drive(), 5);
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    OnCmdUpdateLocalDirTree(push);
    pushed.store(true);
  });
  for (int i = 0; i < 6000 && !pushed.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool merged_while_held = pushed.load();
  server_.LetGo();
  pusher.join();
  ASSERT_TRUE(merged_while_held) << "the push waited for the refresh's round trip";
  EXPECT_EQ(created_now(), std::vector<std::string>{"pushed"});
  // The refresh's answer is set aside and the tree asked for again.
  clock_.Advance(kTreeRequestWindowMs);
  ASSERT_TRUE(WaitForTreeRequests(2));
  for (int i = 0; i < 6000 && created_now().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  StopDirTreeRefresh();
  SetMergeEffects(&QuietMergeEffects());
  g_created = nullptr;
  // The second answer found the server's id 9 under another GUID and name:
  // its own file is made too.
  EXPECT_EQ(created, (std::vector<std::string>{"pushed", "from server"}));
}

}  // namespace
}  // namespace vesk::client
