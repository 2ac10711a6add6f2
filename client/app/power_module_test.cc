// A resume from sleep, from either of the platform's sources, asks one tree
// refresh of each mounted drive.
#include "client/app/power_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/app/client_init.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/tree/dir_tree_refresh.h"
#include "client/sync/tree/merge_effects.h"
#include "client/volume/drive_context.h"
#include "client/volume/tree_test_support.h"
#include "platform/keep_awake.h"
#include "platform/power.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_power.h"
#include "platform/testing/keep_awake_recorder.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

constexpr uint32_t kGroupA = 5;
constexpr uint32_t kGroupB = 6;

class PowerModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.ok());
    ASSERT_TRUE(b_.ok());
    platform::SetClock(&clock_);
    platform::SetKeepAwake(&keep_awake_);
    SetMergeEffects(&QuietMergeEffects());
    QueueHooks hooks;
    // The server refuses every tree: only the requests count here.
    hooks.send = [this](const void* d, size_t n, std::string* reply) {
      VeskCmdGetDirTree2 request;
      if (ParseMessage(d, n, &request) != kVeskOk) return kVeskError;
      if (request.cmdhead().cmdtype() != CMD_GetDirTree2) return kVeskOk;
      {
        std::lock_guard<std::mutex> guard(lock_);
        tree_requests_.push_back(request.cmdhead().groupid());
      }
      VeskRetGetDirTree2 answer;
      answer.mutable_cmdhead()->CopyFrom(request.cmdhead());
      answer.mutable_status()->set_status(VESK2_ERROR);
      *reply = answer.SerializeAsString();
      return kVeskOk;
    };
    SetQueueHooks(hooks);
    for (auto* v : {&a_, &b_}) {
      for (auto& f : GetDriveContext(v->drive())->special_folders) f.store(kNoSpecialFolder);
    }
    GetDriveContext(a_.drive())->GroupID.store(kGroupA);
    GetDriveContext(b_.drive())->GroupID.store(kGroupB);
    // No window between two requests of a drive: a second request for a
    // drive would be a second tree request, not folded into the first.
    ASSERT_TRUE(InitDirTreeRefresh(0));
  }
  void TearDown() override {
    module_.Stop();
    StopDirTreeRefresh();
    GetDriveContext(a_.drive())->GroupID.store(0);
    GetDriveContext(b_.drive())->GroupID.store(0);
    SetQueueHooks(QueueHooks{});
    SetMergeEffects(nullptr);
    platform::SetPower(nullptr);
    platform::SetKeepAwake(nullptr);
    platform::SetClock(nullptr);
  }
  int Requests(int32_t group) {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (int32_t g : tree_requests_) n += g == static_cast<int32_t>(group) ? 1 : 0;
    return n;
  }
  // Queues a refresh of drive B and waits for it: the refresh queue is
  // served in order, so every request queued before has been served then.
  void PassMarker() {
    const int before = Requests(kGroupB);
    ASSERT_EQ(RequireUpdateLocalDirTree(b_.drive(), kGroupB), kVeskOk);
    for (int i = 0; i < 6000 && Requests(kGroupB) == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(Requests(kGroupB), before);
  }

  platform::FakeClock clock_{0};
  platform::KeepAwakeRecorder keep_awake_;
  testing::TreeVolume a_{7};
  testing::TreeVolume b_{8};
  PowerModule module_;
  std::mutex lock_;
  std::vector<int32_t> tree_requests_;
};

TEST_F(PowerModuleTest, AResumeFromEitherSourceAsksOneRefreshPerMountedDrive) {
  std::atomic<int64_t> boottime{90000};
  std::atomic<int64_t> monotonic{60000};
  platform::FakePower logind_seam;
  std::unique_ptr<platform::Power> clocks = platform::MakeClockOnlyPower(
      [&] { return boottime.load(); }, [&] { return monotonic.load(); });
  struct Case {
    const char* what;
    platform::Power* power;
    std::function<void()> resume;
  };
  const Case cases[] = {
      {"the logind seam", &logind_seam, [&] { ASSERT_TRUE(logind_seam.Resume()); }},
      // The keep-awake timer's beat finds the boot clock ahead by the night.
      {"a jump of the boot clock", clocks.get(),
       [&] {
         boottime += 8 * 3600 * 1000;
         KeepAwakeTest();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::SetPower(c.power);
    ASSERT_TRUE(module_.Start());
    // Beats without a sleep ask nothing.
    KeepAwakeTest();
    KeepAwakeTest();
    PassMarker();
    const int before_a = Requests(kGroupA);
    const int before_b = Requests(kGroupB);
    c.resume();
    // The resume's requests are served before the marker is queued: a
    // marker queued while the resume's request of B still waits would fold
    // into it.
    for (int i = 0; i < 6000 && (Requests(kGroupA) == before_a || Requests(kGroupB) == before_b);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PassMarker();
    EXPECT_EQ(Requests(kGroupA) - before_a, 1);
    EXPECT_EQ(Requests(kGroupB) - before_b, 2);  // the resume's and the marker's
    module_.Stop();
  }
  platform::SetPower(nullptr);  // before the two go
}

TEST_F(PowerModuleTest, AResumeWithNoDriveMountedAsksNothing) {
  platform::FakePower power;
  platform::SetPower(&power);
  GetDriveContext(a_.drive())->GroupID.store(0);
  GetDriveContext(b_.drive())->GroupID.store(0);
  ASSERT_TRUE(module_.Start());
  ASSERT_TRUE(power.Resume());
  GetDriveContext(b_.drive())->GroupID.store(kGroupB);
  PassMarker();
  EXPECT_EQ(Requests(kGroupA), 0);
  EXPECT_EQ(Requests(kGroupB), 1);
  module_.Stop();
  EXPECT_FALSE(power.Resume());  // stopped: nobody listens
  platform::SetPower(nullptr);
}

}  // namespace
}  // namespace vesk::client
