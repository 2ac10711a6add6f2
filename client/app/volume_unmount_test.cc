/*
 * Tests how the client unmounts volumes against a scripted loopback driver. It covers how force,
 * wipe and the driver's answer to a release request decide teardown, unmounting every drive at
 * exit, releasing stale mounts found in the mount table, and concurrency. Under concurrency, a
 * teardown waits for admitted gate passes and keeps a held tree node alive; concurrent callers
 * produce a single teardown; shrinks may race an unmount; and a posted unmount spares a mount
 * completed after it. The fixture mounts with a per-drive group id and counts removal broadcasts
 * for before-and-after comparisons.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <vector>

#include "client/app/volume_test_support.h"
#include "client/volume/mcb_tree.h"

namespace vesk::client {
namespace {

using Answer = LoopbackDriverChannel::ScriptedAnswer;
using testing::kDrive;

class UnmountTest : public testing::VolumeTest {
 protected:
  // The group id is 100 plus the drive number (drive 9 gets 109), so every mounted drive has a
  // nonzero id that teardown resets to 0.
  void Mount(int32_t drive = kDrive, const std::string& folder = "") {
    MountArgs a = Args(folder);
    a.drive_no = drive;
    a.group_id = 100 + static_cast<uint32_t>(drive);
    ASSERT_EQ(OnCmdMount(a), kVeskOk);
  }
  // Broadcasts accumulate across mounts in one test, so callers compare against a count taken
  // beforehand.
  size_t Removals() const {
    size_t n = 0;
    for (const auto& b : shell_.Broadcasts()) n += b.event == platform::kDeviceRemoveComplete;
    return n;
  }
  // Waits for `condition`, at most 60 s: a loaded machine under a
  // sanitizer can keep the other threads off a core for seconds.
  template <typename F>
  bool Eventually(F condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the deadline, so a condition met during the final sleep still counts.
    return condition();
  }
};

TEST_F(UnmountTest, TheCommandsOutcomesFollowTheDriversAnswer) {
  struct Case {
    const char* what;
    bool force, wipe;
    Answer answer;
    bool torn_down;
    bool files_left;
  };
  // Without force, a refused or undelivered release keeps the volume mounted; with force, it is
  // torn down either way. Files go only when the driver releases and wipe is set.
  const std::vector<Case> cases = {
      {"refused without force", false, false, Answer::Word(1), false, true},
      {"undelivered without force", false, false, Answer::NotDelivered(), false, true},
      {"refused with force", true, false, Answer::Word(1), true, true},
      {"undelivered with force", true, false, Answer::NotDelivered(), true, true},
      {"released and wiped", false, true, Answer::Word(0), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case mounts afresh, so a case that left the volume mounted unmounts it by force at its
    // end.
    Mount();
    // Baseline taken per case, since earlier cases' removal broadcasts stay recorded.
    const size_t removals = Removals();
    driver_.ScriptAnswer(c.answer);
    UnmountArgs args;
    args.drive_no = kDrive;
    args.force = c.force;
    args.wipe = c.wipe;
    OnCmdUnmount(args);
    EXPECT_EQ(mounted(), !c.torn_down);
    EXPECT_EQ(slot_open(), !c.torn_down);
    EXPECT_EQ(TreeRoot(kDrive, 0) != nullptr, !c.torn_down);
    EXPECT_EQ(recorded_.ShellRecords().back(), c.torn_down ? "clear F" : "fill F");
    EXPECT_EQ(Removals(), removals + (c.torn_down ? 1 : 0));
    EXPECT_EQ(std::filesystem::exists(containers() + "/vesk.sup0"), c.files_left);
    if (!c.torn_down) {
      // After a refused unmount, the gate must admit requests again.
      EXPECT_TRUE(context()->gate.is_open());
      // Clears the mounted volume so the next case's Mount finds the drive free.
      ASSERT_EQ(UnmountVolume(kDrive, true, false), kVeskOk);
    }
  }
}

TEST_F(UnmountTest, AnUnmountOfADriveNotMountedDoesNothing) {
  UnmountArgs args;
  args.drive_no = kDrive;
  args.force = true;
  OnCmdUnmount(args);
  args.drive_no = 26;
  OnCmdUnmount(args);
  // Neither call reaches the driver nor the shell, since neither drive is mounted.
  EXPECT_TRUE(DriverRequests().empty());
  EXPECT_TRUE(shell_.Broadcasts().empty());
}

TEST_F(UnmountTest, AllDrivesAreUnmountedForcedAndNeverWipedThenTheClientEnds) {
  core::testing::TempFolder second;
  Mount(kDrive);
  Mount(9, second.path());
  // One answer per release request, F first, then J.
  for (int i = 0; i < 2; ++i) driver_.ScriptAnswer(Answer::Word(1));  // both refuse
  UnmountArgs args;
  // Drive 99 with exit_app unmounts every mounted drive by force; the wipe flag is not applied, so
  // both containers remain.
  args.drive_no = 99;
  args.wipe = true;
  args.exit_app = true;
  OnCmdUnmount(args);
  EXPECT_FALSE(mounted());
  EXPECT_EQ(GetDriveContext(9)->GroupID.load(), 0u);
  EXPECT_TRUE(std::filesystem::exists(containers() + "/vesk.sup0"));
  EXPECT_TRUE(std::filesystem::exists(second.path() + "/vesk.sup0"));
  const std::vector<std::string> requests = DriverRequests();
  // Only the last two requests are compared, because the mounts' requests come before them.
  EXPECT_EQ(std::vector<std::string>(requests.end() - 2, requests.end()),
            (std::vector<std::string>{"release F force", "release J force"}));
  EXPECT_EQ(recorded_.end_client, 1);
}

TEST_F(UnmountTest, AStaleMountIsReleasedAtStartAndAForeignOneLeft) {
  const std::string root = platform::DriveRootPath('A');
  // The root path with its last character dropped, so base + "F" is drive F's root.
  const std::string base = root.substr(0, root.size() - 1);
  SetMountInfo("50 1 0:40 / " + base + "F rw - fuse.vesk VESK rw\n" +    //
               "51 1 0:41 / " + base + "G rw - ext4 /dev/sda1 rw\n" +    //
               "52 1 0:42 / " + base + "H rw - fuse.other other rw\n" +  //
               "53 1 0:43 / /elsewhere/K rw - fuse VESKFS rw\n");
  // Only F (index 5) is a fuse.vesk mount at a drive root; G at index 6 is ext4.
  EXPECT_TRUE(IsVeskVolume(5));
  EXPECT_FALSE(IsVeskVolume(6));
  // Even undelivered, the release of F still ends in a removal broadcast whose mask has bit 5 set.
  driver_.ScriptAnswer(Answer::NotDelivered());
  // H (another fuse type) and K (not under a drive root) are left alone, as the single request
  // shows.
  UnmountStaleVolumes();
  EXPECT_EQ(DriverRequests(), std::vector<std::string>{"release F force"});
  EXPECT_EQ(shell_.Broadcasts(), (std::vector<platform::DriveShellRecorder::Broadcast>{
                                     {platform::kDeviceRemoveComplete, 1u << 5, 1000}}));
  EXPECT_EQ(notices_.Notices().at(0).event, platform::kShcneDriveRemoved);
}

TEST_F(UnmountTest, TheTeardownWaitsForEveryPassAndFreesNoHeldNode) {
  Mount();
  DriveContext* ctx = context();
  // Three requests in flight; one of them blocks until told to go on.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> admitted{0};
  std::atomic<bool> saw_open_slot_while_draining{true};
  std::vector<std::thread> requests;
  Mcb* held = nullptr;
  for (int i = 0; i < 3; ++i) {
    // Request 0 holds the root node; request 2 blocks until `go`, keeping teardown draining.
    requests.emplace_back([&, i] {
      GatePass pass(ctx->gate);
      ASSERT_TRUE(pass.admitted());
      if (i == 0) {
        held = TreeRoot(kDrive, 0);
        HoldMcb(kDrive, 0, held);
      }
      ++admitted;
      if (i == 2) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return go; });
        // Still mid-request: the volume must not be gone under it.
        saw_open_slot_while_draining = slot_open() && TreeRoot(kDrive, 0) != nullptr;
      }
    });
  }
  // All three must be admitted before the unmount starts, so the teardown has passes to wait for.
  ASSERT_TRUE(Eventually([&] { return admitted.load() == 3; }));
  std::thread unmount([&] { EXPECT_EQ(UnmountVolume(kDrive, true, false), kVeskOk); });
  // A zeroed group id shows the teardown has begun, and the gate must then refuse new entries.
  ASSERT_TRUE(Eventually([&] { return ctx->GroupID.load() == 0; }));
  EXPECT_FALSE(ctx->gate.Enter());  // closed to new requests
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : requests) t.join();
  unmount.join();
  // Request 2 found the slot open and the root present while the teardown waited on it.
  EXPECT_TRUE(saw_open_slot_while_draining.load());
  EXPECT_FALSE(slot_open());
  ASSERT_NE(held, nullptr);
  // Teardown detached the held node from the tree instead of freeing it.
  EXPECT_TRUE(held->detached());  // out of the tree, still alive while held
  ReleaseMcb(kDrive, 0, held);    // freed here (ASan sees a double free or leak)
}

TEST_F(UnmountTest, FourCallersAtOnceMakeOneTeardown) {
  Mount();
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    // Each caller adds 1 only on kVeskOk; exactly one succeeds, with one removal and one release
    // request.
    callers.emplace_back([&] { ok += UnmountVolume(kDrive, true, false) == kVeskOk; });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(Removals(), 1u);
  EXPECT_EQ(DriverRequests(), (std::vector<std::string>{"mount F", "release F force"}));
  EXPECT_FALSE(slot_open());
}

TEST_F(UnmountTest, ShrinkAgainstUnmount) {
  // Three rounds give the shrink loop several interleavings with teardown.
  for (int round = 0; round < 3; ++round) {
    Mount();
    std::atomic<bool> done{false};
    std::thread shrinker([&] {
      while (!done.load()) OnCmdShrinkDisk(kDrive);
    });
    std::thread unmounter([&] {
      EXPECT_EQ(UnmountVolume(kDrive, true, false), kVeskOk);
      done = true;
    });
    unmounter.join();
    shrinker.join();
    EXPECT_FALSE(slot_open());
  }
}

TEST_F(UnmountTest, APostedUnmountSparesAMountCompletedAfterIt) {
  Mount();
  {
    // The unmount thread cannot run while this thread holds the lock.
    std::lock_guard<std::recursive_mutex> lock(VolumeLock());
    // The posted unmount is queued but cannot run until the lock is released.
    PostUnmountVolume(kDrive);
    PostUnmountVolume(kDrive);  // one pending per drive
    // The volume is unmounted and mounted again while the post is pending; after the wait, the
    // newer mount must survive.
    ASSERT_EQ(UnmountVolume(kDrive, true, false), kVeskOk);
    Mount();
  }
  WaitPostedUnmountsIdle();
  EXPECT_TRUE(mounted());

  // Without a new mount, the posted unmount runs.
  std::thread driver_thread([] { PostUnmountVolume(kDrive); });
  driver_thread.join();
  WaitPostedUnmountsIdle();
  EXPECT_FALSE(mounted());
  EXPECT_FALSE(slot_open());
}

TEST_F(UnmountTest, APostedUnmountRacingANewMount) {
  // Three rounds: a round is a mount and two unmounts, and each unmount
  // digests the containers (seconds under TSan on a loaded machine).
  for (int round = 0; round < 3; ++round) {
    Mount();
    std::thread poster([] { PostUnmountVolume(kDrive); });
    // Holding the volume lock makes the unmount and remount one step relative to the posted
    // unmount.
    std::thread remounter([&] {
      std::lock_guard<std::recursive_mutex> lock(VolumeLock());
      // Either order of the race is fine, so neither answer is checked here.
      [[maybe_unused]] const ResultCode unmounted = UnmountVolume(kDrive, true, false);
      MountArgs a = Args();
      a.group_id = 100 + kDrive;
      [[maybe_unused]] const ResultCode mounted_again = OnCmdMount(a);
    });
    poster.join();
    remounter.join();
    WaitPostedUnmountsIdle();
    // Either order ends in a consistent slot: mounted and open, or neither.
    EXPECT_EQ(mounted(), slot_open());
    // Clears whatever survived, so the next round's Mount starts on a free drive.
    [[maybe_unused]] const ResultCode rc = UnmountVolume(kDrive, true, false);  // either order
  }
}

}  // namespace
}  // namespace vesk::client
