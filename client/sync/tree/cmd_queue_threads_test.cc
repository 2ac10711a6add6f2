// The two command threads running for real: stops during their sleeps,
// builders queueing while commands are out, and rename lookups while the
// tree changes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/common/guid_text.h"
#include "client/sync/queue/mem_queue_thread.h"
#include "client/sync/queue/queue_processor.h"
#include "client/sync/queue/queue_test_support.h"
#include "client/sync/queue/queue_thread_support.h"
#include "client/sync/queue/rename_detection.h"
#include "client/sync/tree/dir_tree_refresh.h"
#include "client/sync/tree/merge_effects.h"
#include "client/sync/tree/pushed_tree_test_support.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_path.h"
#include "client/volume/mcb_tree.h"
#include "platform/text.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

using testing::MakeReply;
using testing::QueueTestClock;
using testing::QueueVolume;
using testing::ScriptedServer;

// Bound on every wait in these tests, so that a thread which never wakes fails the test instead of
// hanging it.
constexpr auto kLimit = std::chrono::seconds(20);

// A clock whose sleeps wait for the test's permission (or pass freely while
// the gate is open).
class GatedClock : public platform::Clock {
 public:
  // Read under mu_ because sleeping threads advance ms_ from inside SleepMs at the same time.
  uint64_t TickCount64() override {
    std::lock_guard<std::mutex> guard(mu_);
    return ms_;
  }
  uint64_t FileTimeNow() override {
    std::lock_guard<std::mutex> guard(mu_);
    return file_time_;
  }
  // Registers itself as a sleeper and notifies, so WaitForSleeper can see it. It then blocks until
  // the gate is open or a permit is left, and uses up a permit only while the gate is closed. Time
  // then moves by the full sleep: a 250 ms sleep adds 250 to ms_ and 2,500,000 to file_time_, at
  // 10000 units per millisecond.
  void SleepMs(uint32_t ms) override {
    std::unique_lock<std::mutex> guard(mu_);
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(guard, [&] { return open_ || permits_ > 0; });
    if (!open_) --permits_;
    --sleepers_;
    ms_ += ms;
    file_time_ += ms * 10000ULL;
    slept_ms_ += ms;
  }
  // True once some thread is blocked in SleepMs. False if none arrives within kLimit.
  bool WaitForSleeper() {
    std::unique_lock<std::mutex> guard(mu_);
    return cv_.wait_for(guard, kLimit, [&] { return sleepers_ > 0; });
  }
  // Lets `count` sleeps through while the gate is closed. Permits no sleep uses stay for later
  // sleeps.
  void Permit(int count) {
    std::lock_guard<std::mutex> guard(mu_);
    permits_ += count;
    cv_.notify_all();
  }
  void SetOpen(bool open) {
    std::lock_guard<std::mutex> guard(mu_);
    open_ = open;
    cv_.notify_all();
  }
  uint64_t slept_ms() {
    std::lock_guard<std::mutex> guard(mu_);
    return slept_ms_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t ms_ = 5000;
  uint64_t file_time_ = platform::kFileTimeUnixEpoch + 1700000000ULL * 10000000ULL;
  uint64_t slept_ms_ = 0;
  int sleepers_ = 0;
  int permits_ = 0;
  // Open by default, so sleeps during volume setup pass. Tests close the gate only once the volume
  // is ready.
  bool open_ = true;
};

// Starts the real threads with every volume made while it lives.
class RealThreads {
 public:
  // Only volumes made while this object lives get the real thread mains. Declared before the
  // volume, so the volume is destroyed first and the mains are reset last.
  RealThreads() { SetCmdQueueThreadMains(QueueProcessor, MemQueueThread); }
  ~RealThreads() { SetCmdQueueThreadMains(nullptr, nullptr); }
};

// No reply at all, so the send fails.
std::optional<std::string> Refuse(const ScriptedServer::Request&) { return std::nullopt; }
// A reply carrying VESK2_NET_ERROR as its status.
std::optional<std::string> NetError(const ScriptedServer::Request& r) {
  return MakeReply(r.code, VESK2_NET_ERROR, 0);
}

// In each case one thread is led into a gated sleep. StopCmdQueue runs on another thread, and
// exactly one sleep is then permitted. The stop must finish without a second slice being slept.
TEST(CmdQueueThreadsTest, AStopEndsEachSleepWithinOneSlice) {
  struct Case {
    const char* name;
    // Leads one of the threads into a sleep; returns what must stay alive.
    std::function<std::shared_ptr<void>(QueueVolume&, ScriptedServer&)> arrange;
  };
  const Case cases[] = {
      {"a create not yet due",
       [](QueueVolume& v, ScriptedServer&) {
         EXPECT_EQ(v.QueueCreate(v.Create(v.root(), u"new")), kVeskOk);
         return nullptr;
       }},
      {"a volume busy with a tree refresh",
       [](QueueVolume& v, ScriptedServer&) {
         auto busy = std::make_shared<std::promise<void>>();
         auto held = std::make_shared<std::promise<void>>();
         // Holds the volume's busy_lock until the shared_ptr is released. The deleter sets `busy`
         // before joining, so the thread can leave its wait and drop the lock.
         auto holder = std::shared_ptr<std::thread>(new std::thread([&v, busy, held] {
                                                      std::lock_guard guard(v.context()->busy_lock);
                                                      held->set_value();
                                                      busy->get_future().wait();
                                                    }),
                                                    [busy](std::thread* t) {
                                                      busy->set_value();
                                                      t->join();
                                                      delete t;
                                                    });
         // Waits until the lock is held, so the delete below is queued on a busy volume.
         held->get_future().wait();
         Guid guid{};
         EXPECT_EQ(QueueDeleteFileByIdCmdOn(*v.context(), 5, guid), kVeskOk);
         return std::static_pointer_cast<void>(holder);
       }},
      {"a network error",
       [](QueueVolume& v, ScriptedServer& server) {
         server.SetScript(NetError);
         Guid guid{};
         EXPECT_EQ(QueueDeleteFileByIdCmdOn(*v.context(), 5, guid), kVeskOk);
         return nullptr;
       }},
      {"a failed send",
       [](QueueVolume& v, ScriptedServer& server) {
         server.SetScript(Refuse);
         Guid guid{};
         EXPECT_EQ(QueueDeleteFileByIdCmdOn(*v.context(), 5, guid), kVeskOk);
         return nullptr;
       }},
      {"a lock release not yet due",
       [](QueueVolume& v, ScriptedServer&) {
         EXPECT_EQ(
             QueueFileLockCmdOn(*v.context(), 0, *v.Create(v.root(), u"l", false, 9)->record, 0, 1),
             kVeskOk);
         return nullptr;
       }},
      {"a failed send of the memory queue",
       [](QueueVolume& v, ScriptedServer& server) {
         server.SetScript(Refuse);
         EXPECT_EQ(
             QueueFileLockCmdOn(*v.context(), 0, *v.Create(v.root(), u"l", false, 9)->record, 1, 1),
             kVeskOk);
         return nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedClock clock;
    platform::SetClock(&clock);
    {
      RealThreads threads;
      ScriptedServer server;
      QueueVolume v(&server);
      ASSERT_TRUE(v.ok());
      // Closed only now, so only the sleep the case leads into blocks.
      clock.SetOpen(false);
      // `keep` is destroyed before `v` at the end of the block, so the busy-lock holder lets go
      // before the volume goes.
      std::shared_ptr<void> keep = c.arrange(v, server);
      ASSERT_TRUE(clock.WaitForSleeper());
      // Taken before the stop, so the check below counts only the sleep ended by the permit.
      const uint64_t slept = clock.slept_ms();
      CmdQueueState* queue = v.queue();
      // Run asynchronously because the stop waits for a thread that is blocked behind the gate.
      auto stopped = std::async(std::launch::async, [&] { StopCmdQueue(v.context()); });
      // The stop flag is up while the thread still sleeps its first slice.
      while (!QueueStopping(*queue)) std::this_thread::yield();
      // One permit ends the slice under way. A thread that sees the stop flag must not sleep
      // again, so exactly kQueueSleepSliceMs is added.
      clock.Permit(1);
      bool ended = stopped.wait_for(kLimit) == std::future_status::ready;
      // Opened before the unbounded wait, so a failing case still ends instead of hanging.
      clock.SetOpen(true);  // a thread that slept on lets the stop finish
      stopped.wait();
      EXPECT_TRUE(ended) << "the thread slept on after the stop";
      EXPECT_EQ(clock.slept_ms() - slept, kQueueSleepSliceMs);
    }
    // Reset only after the block, once the threads that read the clock are gone.
    platform::SetClock(nullptr);
  }
}

// A tree the server pushes is merged while the queue waits on the server:
// during a send whose answer is slow to come (up to the reply time-out) and
// during the sleep before a retry. The GUI listener that brings the tree
// waits for neither.
TEST(CmdQueueThreadsTest, APushedTreeIsMergedWhileTheQueueWaitsOnTheServer) {
  struct Case {
    const char* name;
    bool answer_held;  // else: no answer, and the thread sleeps before the retry
  };
  const Case cases[] = {{"a send outstanding", true}, {"a retry sleep", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedClock clock;
    platform::SetClock(&clock);
    SetMergeEffects(&QuietMergeEffects());
    {
      RealThreads threads;
      ScriptedServer server;
      QueueVolume v(&server);
      ASSERT_TRUE(v.ok());
      // Lets the held answer go on every way out of the case.
      struct Answer {
        std::promise<void> go;
        bool given = false;
        // A std::promise can be set once, so `given` guards against the second call, which would
        // throw.
        void Give() {
          if (!given) go.set_value();
          given = true;
        }
        // Also gives on early exit through a failed ASSERT, so the server thread never waits
        // forever on `go`.
        ~Answer() { Give(); }
      } answer;
      std::shared_future<void> given = answer.go.get_future().share();
      const bool held = c.answer_held;
      server.SetScript(
          [&server, given, held](const ScriptedServer::Request& r) -> std::optional<std::string> {
            // Only the delete is held back or failed; every other request is answered as usual.
            if (r.code != CMD_DeleteFile) return server.Accept(r);
            if (!held) return NetError(r);
            given.wait();
            return MakeReply(r.code, VESK2_SUCCESS, 0);
          });
      // Only the retry case closes the gate, so the sleep before the retry blocks.
      if (!held) clock.SetOpen(false);
      Guid guid{};
      ASSERT_EQ(QueueDeleteFileByIdCmdOn(*v.context(), 5, guid), kVeskOk);
      // The delete has reached the server. In the held case its answer is now outstanding.
      ASSERT_TRUE(server.WaitForRequests(1, kLimit));
      if (!held) {
        ASSERT_TRUE(clock.WaitForSleeper());
      }

      const VeskCmdUpdateLocalDirTree push =
          testing::PushOfOneFile(v.drive(), static_cast<int32_t>(v.context()->GroupID.load()));
      // Run asynchronously so the wait can be bounded. `merged_meanwhile` is true only if the
      // merge finished while the answer or the sleep was still held.
      auto pushed = std::async(std::launch::async, [&] { OnCmdUpdateLocalDirTree(push); });
      const bool merged_meanwhile = pushed.wait_for(kLimit) == std::future_status::ready;
      // Released in both cases before the unbounded wait, so a push stuck behind the queue can
      // still finish.
      answer.Give();
      clock.SetOpen(true);
      pushed.wait();
      EXPECT_TRUE(merged_meanwhile) << "the pushed tree waited for the queue";
      {
        // Tree lock held while searching for the pushed child.
        std::lock_guard<std::recursive_mutex> tree(*TreeLock(v.drive(), kMainContainer));
        EXPECT_NE(FindChildMcbByName(v.drive(), kMainContainer, v.root(), u"pushed"), nullptr);
      }
      // Stopped inside the block, so the queue threads are finished before the volume and the
      // merge effects go away.
      StopCmdQueue(v.context());
    }
    SetMergeEffects(nullptr);
    platform::SetClock(nullptr);
  }
}

TEST(CmdQueueThreadsTest, BuildersQueueWhileCommandsAreOutAndNothingIsLostOrReordered) {
  QueueTestClock clock;
  platform::SetClock(&clock);
  {
    RealThreads threads;
    ScriptedServer server;
    QueueVolume v(&server);
    ASSERT_TRUE(v.ok());
    // The target of the security commands, which all four builders share.
    Mcb* file = v.Create(v.root(), u"f", false, 12);
    constexpr int kBuilders = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> builders;
    for (int b = 0; b < kBuilders; ++b) {
      builders.emplace_back([&, b] {
        for (int i = 0; i < kEach; ++i) {
          Guid guid{};
          // Builder b's i-th delete gets id (b+1)*1000+i. For example, builder 2, item 7 gives
          // 3007.
          EXPECT_EQ(QueueDeleteFileByIdCmdOn(*v.context(), (b + 1) * 1000 + i, guid), kVeskOk);
          EXPECT_EQ(QueueFileSecurityCmdOn(*v.context(), 0, *file->record, u"V:\\f"), kVeskOk);
        }
      });
    }
    for (std::thread& builder : builders) builder.join();
    // Each of the 4 builders sends 25 deletes and 25 security commands: 200 requests.
    ASSERT_TRUE(server.WaitForRequests(2 * kBuilders * kEach, kLimit));
    StopCmdQueue(v.context());
    std::vector<int> next(kBuilders, 0);
    int securities = 0;
    for (const ScriptedServer::Request& r : server.requests()) {
      if (r.code == CMD_FileSecurity) {
        ++securities;
        continue;
      }
      ASSERT_EQ(r.code, CMD_DeleteFile);
      // Decodes the id built above: 3007/1000-1 gives builder 2, and 3007%1000 gives item 7.
      int builder = static_cast<int>(r.head->fileid() / 1000) - 1;
      ASSERT_TRUE(builder >= 0 && builder < kBuilders);
      // Ids of one builder must come in order. Interleaving across builders is free.
      EXPECT_EQ(r.head->fileid() % 1000, next[builder]++);  // each builder's order kept
    }
    EXPECT_EQ(securities, kBuilders * kEach);
    // Each builder reaching 25 shows no delete was lost.
    for (int sent : next) EXPECT_EQ(sent, kEach);
  }
  platform::SetClock(nullptr);
}

// No RealThreads here. The only concurrency is the changer thread adding and removing siblings in
// the folder while the lookups run.
TEST(CmdQueueThreadsTest, ALookupWhileTheFolderChangesFindsTheDocument) {
  QueueTestClock clock;
  platform::SetClock(&clock);
  {
    ScriptedServer server;
    QueueVolume v(&server);
    ASSERT_TRUE(v.ok());
    Mcb* folder = v.Create(v.root(), u"docs", true);
    Mcb* document = v.Create(folder, u"report.doc", false, 5);
    Mcb* temp = v.Create(folder, u"report.tmp");
    std::u16string path;
    // Path taken once, before the changer starts. Each round reuses it.
    ASSERT_EQ(GetMcbPath(v.drive(), 0, core::kRootInode, document, &path), kVeskOk);
    constexpr int kRounds = 200;
    std::thread changer([&] {
      for (int i = 0; i < kRounds; ++i) {
        Mcb* other = v.Create(folder, u"other" + platform::Utf8ToUtf16(std::to_string(i)));
        // A create that fails is skipped; the round still counts.
        if (other == nullptr) continue;
        uint32_t inode = other->inode_number;
        // The node is removed only after its inode was deleted.
        if (InternalDeleteInode(v.drive(), 0, folder->inode_number, inode) == kVeskOk) {
          RemoveMcb(v.drive(), 0, other);
        }
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      // Each round adds the document as a delete under `path`. The lookup made with the temp's
      // record must still return the document's record, whatever siblings exist at that moment.
      ASSERT_EQ(DiffSetAddDelete(v.drive(), document->record, path), kVeskOk);
      EXPECT_EQ(DiffSetFindDeleted(v.drive(), temp->record, path), document->record);
    }
    changer.join();
  }
  platform::SetClock(nullptr);
}

}  // namespace
}  // namespace vesk::client
