// Another device's changes through the real channels: the client's GUI
// channels, the stand-in GUI program and the simulated server, each in its
// own process. Control lines play the other device; this client's tree,
// on a volume published under the server's group, follows through the
// work queue, and its lock takes go through the memory queue's thread.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/channel/gui_channels.h"
#include "client/channel/gui_dispatcher.h"
#include "client/channel/gui_program.h"
#include "client/sync/delayed_work_queue.h"
#include "client/sync/mem_queue_thread.h"
#include "client/sync/queue_processor.h"
#include "client/sync/queue_test_support.h"
#include "client/sync/remote_wiring.h"
#include "client/sync/server_lock.h"
#include "client/volume/drive_subtree.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/volume_table.h"
#include "proto/VeskCmd.pb.h"
#include "tests/scenario/scenario_server.h"
#include "tests/sim_harness.h"

namespace vesk::client {
namespace {

using namespace std::chrono_literals;
using scenario::ScenarioServer;

GuiChannelTimeouts Timeouts() {
  GuiChannelTimeouts t;
  t.reply_ms[0] = t.reply_ms[1] = t.reply_ms[2] = 30000;
  t.mutex_after_reply_ms = 1000;
  t.restart_pause_ms = 20;
  t.liveness_slice_ms = 50;
  t.ready_poll_ms = 10;
  t.ready_limit_ms = 30000;
  t.stop_poll_ms = 50;
  t.stop_polls = 10;
  return t;
}

// Polls `done` until it holds, at most 30 s.
bool WaitUntil(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Deletes through the "drive" as the driver would: the container entry goes.
class EntryRemover : public DriveItemRemover {
 public:
  explicit EntryRemover(int32_t drive) : drive_(drive) {}
  bool RemoveDirectory(std::u16string_view path) override { return Remove(path); }
  bool DeleteFile(std::u16string_view path) override { return Remove(path); }
  void SetNormalAttributes(std::u16string_view) override {}

 private:
  bool Remove(std::u16string_view path) {
    Mcb* node = FindMcbByDrivePath(drive_, 0, path);
    return node != nullptr && node->record != nullptr &&
           InternalDeleteInode(drive_, 0, node->record->parent_inode, node->inode_number) ==
               kVeskOk;
  }
  int32_t drive_;
};

class RemoteScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    const std::string app_data = harness_.dir() + "/appdata";
    ASSERT_EQ(mkdir(app_data.c_str(), 0700), 0);
    setenv("APPDATA", app_data.c_str(), 1);
    setenv("VESK_SIM_SERVER", server_.socket().c_str(), 1);
    setenv("VESK_SIM_USER", "demo", 1);
    setenv("VESK_SIM_CLIENT", "tester", 1);
    dispatcher_.UpdateHandlers([this](GuiHandlers& h) {
      h.user_info = [this](const VeskCmdUserInfo& info) {
        std::lock_guard<std::mutex> guard(mount_lock_);
        identity_.client_id = info.clientid();
        UuidFromStr(info.clientuuid(), &identity_.client_uuid);
      };
      h.mount = [this](const VeskCmdMount& m) {
        std::lock_guard<std::mutex> guard(mount_lock_);
        group_id_ = m.groupid();
        root_id_ = m.rootid();
      };
      AddRemoteGuiHandlers(&h);
    });
    SetCmdQueueThreadMains(QueueProcessor, MemQueueThread);
  }
  void TearDown() override {
    StopDelayedWorkQueue();
    SetDriveItemRemover(nullptr);
    volume_.reset();
    SetCmdQueueThreadMains(nullptr, nullptr);
    if (channels_) channels_->Exit();
    GetClientState()->SetIdentity(ClientIdentity{});
    for (const char* name : {"APPDATA", "VESK_SIM_SERVER", "VESK_SIM_USER", "VESK_SIM_CLIENT"}) {
      unsetenv(name);
    }
  }

  // Links up, then publishes a volume under the server's group with the
  // server's root id, and starts the work queue.
  void Start() {
    program_ = std::make_unique<GuiProgram>(timeouts_);
    channels_ = std::make_unique<GuiChannels>(program_.get(), &dispatcher_, timeouts_);
    ASSERT_EQ(channels_->Init(), kVeskOk);
    ASSERT_TRUE(WaitUntil([this] {
      std::lock_guard<std::mutex> guard(mount_lock_);
      return group_id_ != 0 && identity_.client_id != 0;
    }));
    volume_ = std::make_unique<testing::QueueVolume>(&unused_);
    ASSERT_TRUE(volume_->ok());
    {
      std::lock_guard<std::mutex> guard(mount_lock_);
      GetClientState()->SetIdentity(identity_);
    }
    QueueHooks hooks;
    hooks.send = [this](const void* data, size_t length, std::string* reply) {
      return channels_->Send(data, length, reply, kGuiControl1);
    };
    AddRemoteQueueHooks(&hooks);
    SetQueueHooks(std::move(hooks));
    volume_->root()->record->file_id = static_cast<uint64_t>(root_id_);
    volume_->context()->GroupID.store(static_cast<uint32_t>(group_id_));
    remover_ = std::make_unique<EntryRemover>(volume_->drive());
    SetDriveItemRemover(remover_.get());
    InitDelayedWorkQueue();
    ASSERT_TRUE(StartDelayedWorkQueue());
  }

  Mcb* Find(std::u16string_view path) {
    uint32_t inode = 0;
    Mcb* node = nullptr;
    return FindInodeByPath(volume_->drive(), 0, path, &inode, &node) ? node : nullptr;
  }
  int64_t ServerId(const std::string& path) {
    const std::string answer = server_.Control("id demo " + path);
    return answer.rfind("id ", 0) == 0 ? std::stoll(answer.substr(3)) : -1;
  }

  ScenarioServer server_;
  vesk::testing::SimHarness harness_;
  std::mutex mount_lock_;
  int32_t group_id_ = 0;
  int64_t root_id_ = 0;
  ClientIdentity identity_;
  GuiChannelTimeouts timeouts_ = Timeouts();
  GuiDispatcher dispatcher_;
  std::unique_ptr<GuiProgram> program_;
  std::unique_ptr<GuiChannels> channels_;
  testing::ScriptedServer unused_;
  std::unique_ptr<testing::QueueVolume> volume_;
  std::unique_ptr<EntryRemover> remover_;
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
  EXPECT_EQ(TakeServerLockForOpen(volume_->drive(), 0, file->record), kVeskError);
  ASSERT_EQ(server_.Control("unlock demo docs/b.txt"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return file->lock_owner.load() == 0; }));
  EXPECT_EQ(TakeServerLockForOpen(volume_->drive(), 0, file->record), kVeskOk);
  EXPECT_EQ(file->lock_owner.load(), static_cast<uint64_t>(GetClientState()->Identity().client_id));
  EXPECT_EQ(server_.Control("lock demo docs/b.txt").rfind("error held", 0), 0u);

  ASSERT_EQ(server_.Control("delete demo docs"), "ok");
  ASSERT_TRUE(WaitUntil([this] { return Find(u"\\docs") == nullptr; }));
}

}  // namespace
}  // namespace vesk::client
