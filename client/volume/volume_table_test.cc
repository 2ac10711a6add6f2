#include "client/volume/volume_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk::client {
namespace {

class VolumeTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateVolumeTable(), kVeskOk); }
  void TearDown() override {
    for (int32_t i = 0; i < kDriveCount; ++i) ClearDriveContext(GetDriveContext(i));
  }
};

TEST_F(VolumeTableTest, ResetGivesTheFreeValues) {
  DriveContext* context = GetDriveContext(4);
  ASSERT_NE(context, nullptr);
  // Dirty the record as a mount would, then reset it.
  context->GroupFlags = 5;
  context->InboxID = 77;
  context->quota_mib = 1024;
  context->ReadOnly = 1;
  context->AccessOnDemand = 0;
  context->special_folders[kSpecialDiffFolder] = 40;
  context->special_folders[kSpecialKind5Folder] = 41;
  context->SetGroupName(u"team");
  {
    MutexLock guard(context->black_list_lock);
    context->black_list.push_back(u"evil.exe");
  }
  ASSERT_EQ(InitDriveContext(4, context), kVeskOk);

  EXPECT_EQ(context->GroupID.load(), 0u);
  EXPECT_EQ(context->GroupFlags, 0u);
  EXPECT_EQ(context->InboxID, 0);
  EXPECT_EQ(context->quota_mib, 0);
  EXPECT_EQ(context->ReadOnly.load(), 0);
  EXPECT_EQ(context->AccessOnDemand.load(), 1u);
  EXPECT_EQ(context->GroupName(), u"");
  {
    MutexLock guard(context->black_list_lock);
    EXPECT_TRUE(context->black_list.empty());
  }
  EXPECT_EQ(context->fs_params.drive_slot, 4);
  const int32_t expected[kSpecialFolderCount] = {-1, -1, 0, -1, -1, -1, -1, -1, 0};
  for (int i = 0; i < kSpecialFolderCount; ++i) {
    EXPECT_EQ(context->special_folders[i].load(), expected[i]) << "special folder " << i + 1;
  }
  EXPECT_NE(context->cipher, nullptr);
  EXPECT_FALSE(context->gate.is_open());
}

TEST_F(VolumeTableTest, ResetKeepsLocksAndLeaksNoCipherHandle) {
  DriveContext* context = GetDriveContext(0);
  context->tree_locks[1].lock();
  // Two resets in a row: the leak checker of the asan build sees a handle
  // that the second one dropped.
  ASSERT_EQ(InitDriveContext(0, context), kVeskOk);
  ASSERT_EQ(InitDriveContext(0, context), kVeskOk);
  // The lock is still held: a reset never touches the locks.
  bool taken_elsewhere = true;
  std::thread other([&] {
    taken_elsewhere = context->tree_locks[1].try_lock();
    if (taken_elsewhere) context->tree_locks[1].unlock();
  });
  other.join();
  EXPECT_FALSE(taken_elsewhere);
  context->tree_locks[1].unlock();
}

TEST_F(VolumeTableTest, LookupFindsOnlyPublishedVolumes) {
  DriveContext* context = GetDriveContext(6);
  context->InboxID = 5;
  EXPECT_EQ(GetDriveIndexByGroupId(1234), kNoDrive);  // filled but not published
  PublishDriveContext(context, 1234);
  EXPECT_EQ(GetDriveIndexByGroupId(1234), 6);
  EXPECT_TRUE(context->gate.is_open());
  EXPECT_EQ(GetDriveIndexByGroupId(1235), kNoDrive);
  EXPECT_EQ(GetDriveIndexByGroupId(0), kNoDrive);  // 0 never matches, though free slots hold 0
  PublishDriveContext(GetDriveContext(2), 0);      // 0 cannot be published
  EXPECT_FALSE(GetDriveContext(2)->gate.is_open());

  // The lowest drive wins when two hold the same group.
  PublishDriveContext(GetDriveContext(25), 1234);
  EXPECT_EQ(GetDriveIndexByGroupId(1234), 6);

  context->gate.CloseAndDrain();
  ClearDriveContext(context);
  EXPECT_EQ(GetDriveIndexByGroupId(1234), 25);
  EXPECT_EQ(context->cipher, nullptr);
}

TEST_F(VolumeTableTest, TableEntriesStayForTheProcess) {
  EXPECT_EQ(GetDriveContext(-1), nullptr);
  EXPECT_EQ(GetDriveContext(kDriveCount), nullptr);
  EXPECT_EQ(GetDriveContext(kNoDrive), nullptr);
  DriveContext* before = GetDriveContext(3);
  ClientState* state = GetClientState();
  ASSERT_NE(state, nullptr);
  state->SetIdentity(ClientIdentity{42, "u", 7, {}});
  ASSERT_EQ(CreateVolumeTable(), kVeskOk);
  EXPECT_EQ(GetDriveContext(3), before);
  EXPECT_EQ(GetClientState(), state);
  EXPECT_EQ(state->Identity().client_id, 0);  // reset for the new start
}

TEST_F(VolumeTableTest, GroupNameKeepsAtMostSixtyThreeUnits) {
  DriveContext* context = GetDriveContext(1);
  std::u16string long_name(80, u'x');
  context->SetGroupName(long_name);
  EXPECT_EQ(context->GroupName(), long_name.substr(0, 63));
}

// A reader that finds the volume by its group must see every field the mount
// wrote before publishing it (the tsan build checks the ordering).
TEST_F(VolumeTableTest, AVolumeFoundByLookupIsComplete) {
  DriveContext* context = GetDriveContext(9);
  std::atomic<bool> found{false};
  std::thread reader([&] {
    while (GetDriveIndexByGroupId(555) != 9) std::this_thread::yield();
    DriveContext* seen = GetDriveContext(9);
    EXPECT_EQ(seen->InboxID, 123456789);
    EXPECT_EQ(seen->fs_params.file_block_count, 40960u);
    EXPECT_EQ(std::string(seen->GroupUUID), "00112233-4455-6677-8899-aabbccddeeff");
    found = true;
  });
  context->InboxID = 123456789;
  context->fs_params.file_block_count = 40960;
  std::snprintf(context->GroupUUID, sizeof(context->GroupUUID), "%s",
                "00112233-4455-6677-8899-aabbccddeeff");
  PublishDriveContext(context, 555);
  reader.join();
  EXPECT_TRUE(found);
}

TEST(RequestGateTest, ClosedGateRefusesAndDrainWaitsForRequestsInFlight) {
  RequestGate gate;
  EXPECT_FALSE(gate.Enter());
  gate.Open();
  auto pass = std::make_unique<GatePass>(gate);
  ASSERT_TRUE(pass->admitted());
  EXPECT_EQ(gate.in_flight(), 1u);

  std::atomic<bool> drained{false};
  std::thread unmount([&] {
    gate.CloseAndDrain();
    drained = true;
  });
  while (gate.is_open()) std::this_thread::yield();
  EXPECT_FALSE(GatePass(gate).admitted());  // closed to new requests
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(drained.load());  // still waiting for the request in flight
  pass.reset();
  unmount.join();
  EXPECT_TRUE(drained.load());
  EXPECT_EQ(gate.in_flight(), 0u);
}

// Passes taken and given back on many threads at once: once CloseAndDrain
// returns, no request is inside and none gets in until the gate opens again,
// drain after drain.
TEST(RequestGateTest, DrainUnderManyThreadsLeavesNoRequestInside) {
  RequestGate gate;
  std::atomic<int> inside{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> admitted{0};
  std::vector<std::thread> requests;
  for (int t = 0; t < 8; ++t) {
    requests.emplace_back([&] {
      while (!stop.load()) {
        GatePass pass(gate);
        if (!pass.admitted()) {
          std::this_thread::yield();
          continue;
        }
        inside.fetch_add(1);
        admitted.fetch_add(1);
        inside.fetch_sub(1);
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    const uint64_t before = admitted.load();
    gate.Open();
    // Bounded: the threads get in as soon as they run.
    for (int i = 0; i < 200000 && admitted.load() == before; ++i) std::this_thread::yield();
    gate.CloseAndDrain();
    EXPECT_EQ(inside.load(), 0);
    EXPECT_EQ(gate.in_flight(), 0u);
    EXPECT_FALSE(gate.is_open());
    const uint64_t after_drain = admitted.load();
    std::this_thread::yield();
    EXPECT_EQ(admitted.load(), after_drain);  // none admitted while closed
  }
  stop = true;
  for (std::thread& t : requests) t.join();
  EXPECT_GT(admitted.load(), 0u);
}

}  // namespace
}  // namespace vesk::client
