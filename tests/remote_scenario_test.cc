// Another device's changes through the real channels: the client's GUI
// channels, the stand-in GUI program and the simulated server, each in its
// own process. Control lines play the other device; this client's tree,
// on a volume published under the server's group, follows through the
// work queue, and its lock takes go through the memory queue's thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/sync/remote/server_lock.h"
#include "client/volume/client_state.h"
#include "platform/testing/temp_ipc_dir.h"
#include "tests/linked_client.h"
#include "tests/scenario/scenario_server.h"
#include "tests/sim_harness.h"

namespace vesk::client {
namespace {

using testing::LinkedClient;
using testing::WaitUntil;

class RemoteScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // Links up, then publishes a volume under the server's group with the
  // server's root id, and starts the work queue.
  void Start() {
    client_ = std::make_unique<LinkedClient>(server_, testing::LinkedClientOptions{harness_.dir()});
    ASSERT_TRUE(client_->Link());
    ASSERT_TRUE(client_->OpenVolume(volume_dir_.path(), true));
  }

  Mcb* Find(std::u16string_view path) { return client_->Find(path); }
  int64_t ServerId(const std::string& path) { return testing::ServerId(server_, path); }

  scenario::ScenarioServer server_;
  vesk::testing::SimHarness harness_;
  platform::testing::TempDir volume_dir_;
  std::unique_ptr<LinkedClient> client_;
};

TEST_F(RemoteScenarioTest, TheTreeFollowsAnotherDeviceAndLocksWaitForIt) {
  Start();
  ASSERT_EQ(server_.Control("mkdir demo docs"), "ok");
  ASSERT_EQ(server_.Control("write demo docs/a.txt 10 1"), "ok");
  ASSERT_TRUE(WaitUntil([this] { return Find(u"\\docs\\a.txt") != nullptr; }));
  EXPECT_EQ(uint64_t{Find(u"\\docs\\a.txt")->record->file_id},
            static_cast<uint64_t>(ServerId("docs/a.txt")));

  ASSERT_EQ(server_.Control("rename demo docs/a.txt docs/b.txt"), "ok");
  ASSERT_TRUE(WaitUntil([this] { return Find(u"\\docs\\b.txt") != nullptr; }));
  EXPECT_EQ(Find(u"\\docs\\a.txt"), nullptr);

  Mcb* file = Find(u"\\docs\\b.txt");
  ASSERT_EQ(server_.Control("lock demo docs/b.txt"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return file->lock_owner.load() == 1; }));
  EXPECT_EQ(TakeServerLockForOpen(client_->drive(), 0, file->record), kVeskError);
  ASSERT_EQ(server_.Control("unlock demo docs/b.txt"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return file->lock_owner.load() == 0; }));
  EXPECT_EQ(TakeServerLockForOpen(client_->drive(), 0, file->record), kVeskOk);
  EXPECT_EQ(file->lock_owner.load(), static_cast<uint64_t>(GetClientState()->Identity().client_id));
  EXPECT_EQ(server_.Control("lock demo docs/b.txt").rfind("error held", 0), 0u);

  ASSERT_EQ(server_.Control("delete demo docs"), "ok");
  ASSERT_TRUE(WaitUntil([this] { return Find(u"\\docs") == nullptr; }));
}

}  // namespace
}  // namespace vesk::client
