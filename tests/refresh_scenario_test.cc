// The directory-tree refresh through the real channels: the client's GUI
// channels, the stand-in GUI program and the simulated server, each in its
// own process. Control lines make changes on the server that nobody hears
// of; a refresh (or a pushed tree) brings this client's tree in line, keeps
// what it has not sent yet, and a spoilt answer changes nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "client/channel/gui_channels.h"
#include "client/channel/gui_dispatcher.h"
#include "client/channel/gui_program.h"
#include "client/common/result_log.h"
#include "client/common/sync_flags.h"
#include "client/sync/queue/mem_queue_thread.h"
#include "client/sync/queue/queue_processor.h"
#include "client/sync/queue/queue_test_support.h"
#include "client/sync/remote/remote_wiring.h"
#include "client/sync/remote/server_lock.h"
#include "client/sync/tree/dir_tree_refresh.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/volume/drive_subtree.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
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
  // Under the tree lock, as the driver's delete handler works: the test's
  // own walks of the tree read the records under it.
  bool Remove(std::u16string_view path) {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive_, 0));
    Mcb* node = FindMcbByDrivePath(drive_, 0, path);
    return node != nullptr && node->record != nullptr &&
           InternalDeleteInode(drive_, 0, node->record->parent_inode, node->inode_number) ==
               kVeskOk;
  }
  int32_t drive_;
};

class RefreshScenarioTest : public ::testing::Test {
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
        drive_no_ = m.driveno();
        root_id_ = m.rootid();
      };
      AddRemoteGuiHandlers(&h);
      h.update_local_dir_tree = [](const VeskCmdUpdateLocalDirTree& m) {
        OnCmdUpdateLocalDirTree(m);
      };
    });
    SetCmdQueueThreadMains(QueueProcessor, MemQueueThread);
  }
  void TearDown() override {
    StopDirTreeRefresh();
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
    // The volume takes the group's drive letter: a pushed tree names it.
    volume_ = std::make_unique<testing::QueueVolume>(&unused_, static_cast<uint8_t>(drive_no_));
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
    ASSERT_TRUE(InitDirTreeRefresh(kWindowMs));
  }

  // Asks for a refresh until the server has answered one more tree request
  // (a drive is asked at most once a window), then waits for its merge: the
  // refresh holds the busy lock from before its request to the merge's end.
  bool Refresh() {
    const int before = TreeRequests();
    const auto limit = std::chrono::steady_clock::now() + 90s;
    while (TreeRequests() == before) {
      if (std::chrono::steady_clock::now() > limit) return false;
      LogIfFailed(RequireUpdateLocalDirTree(volume_->drive(), volume_->context()->GroupID.load()),
                  "refresh request");
      std::this_thread::sleep_for(250ms);
    }
    std::lock_guard busy(volume_->context()->busy_lock);
    return true;
  }
  int TreeRequests() {
    const std::string answer = server_.Control("received tester");
    int n = 0;
    for (size_t at = answer.find(" 104"); at != std::string::npos;
         at = answer.find(" 104", at + 1)) {
      if (at + 4 == answer.size() || answer[at + 4] == ' ') ++n;
    }
    return n;
  }
  // Every local path, "/" after a folder.
  std::set<std::u16string> Paths() {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(volume_->drive(), 0));
    std::set<std::u16string> out;
    std::vector<std::pair<Mcb*, std::u16string>> stack{{volume_->root(), u""}};
    while (!stack.empty()) {
      auto [node, path] = stack.back();
      stack.pop_back();
      for (Mcb* c = node->first_child; c != nullptr; c = c->next_sibling) {
        if (c->detached() || IsDotName(c->name)) continue;
        const bool dir = (c->record->attributes & core::kAttributeDirectory) != 0;
        out.insert(path + u"\\" + c->name + (dir ? u"/" : u""));
        stack.push_back({c, path + u"\\" + c->name});
      }
    }
    return out;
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

  // Short, so that each refresh does not wait out the client's own window.
  static constexpr uint32_t kWindowMs = 300;

  ScenarioServer server_;
  vesk::testing::SimHarness harness_;
  std::mutex mount_lock_;
  int32_t group_id_ = 0;
  int32_t drive_no_ = 9;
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

TEST_F(RefreshScenarioTest, QuietServerChangesConvergeAndUnsentItemsSurvive) {
  Start();
  // Heard of: the client has these.
  ASSERT_EQ(server_.Control("mkdir demo docs"), "ok");
  ASSERT_EQ(server_.Control("write demo docs/a.txt 10 1"), "ok");
  ASSERT_EQ(server_.Control("write demo e.txt 10 1"), "ok");
  ASSERT_EQ(server_.Control("write demo gone.txt 10 1"), "ok");
  ASSERT_TRUE(WaitUntil([this] {
    return Find(u"\\docs\\a.txt") != nullptr && Find(u"\\e.txt") != nullptr &&
           Find(u"\\gone.txt") != nullptr;
  }));
  // Made here, not sent yet.
  Mcb* docs = Find(u"\\docs");
  ASSERT_NE(docs, nullptr);
  Mcb* mine = volume_->Create(docs, u"mine.txt");
  ASSERT_NE(mine, nullptr);
  mine->record->sync_flags |= kSyncNotOnServer;

  // Nobody hears of these.
  ASSERT_EQ(server_.Control("write demo new.txt 10 1 quiet"), "ok");
  ASSERT_EQ(server_.Control("rename demo e.txt e2.txt quiet"), "ok");
  ASSERT_EQ(server_.Control("mkdir demo archive quiet"), "ok");
  ASSERT_EQ(server_.Control("rename demo docs archive/docs quiet"), "ok");
  ASSERT_EQ(server_.Control("delete demo gone.txt quiet"), "ok");

  ASSERT_TRUE(Refresh());
  const std::set<std::u16string> want = {
      u"\\archive/", u"\\archive\\docs/", u"\\archive\\docs\\a.txt", u"\\archive\\docs\\mine.txt",
      u"\\e2.txt",   u"\\new.txt"};
  // Renames and deletes are work items of their own: waited for.
  ASSERT_TRUE(WaitUntil([&] { return Paths() == want; }));
  EXPECT_EQ(uint64_t{Find(u"\\archive\\docs")->record->file_id},
            static_cast<uint64_t>(ServerId("archive/docs")));

  // The unsent file reaches the server in its new place.
  Mcb* kept = Find(u"\\archive\\docs\\mine.txt");
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(volume_->QueueCreate(kept), kVeskOk);
  ASSERT_TRUE(WaitUntil([this] { return ServerId("archive/docs/mine.txt") > 0; }));

  // Spoilt answers change nothing.
  for (const char* fault : {"noroot", "cycle", "duplicate", "badname"}) {
    SCOPED_TRACE(fault);
    const std::set<std::u16string> before = Paths();
    ASSERT_EQ(server_.Control(std::string("fault 104 ") + fault), "ok");
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(Paths(), before);
  }

  // A pushed tree converges too.
  ASSERT_EQ(server_.Control("write demo pushed.txt 10 1 quiet"), "ok");
  ASSERT_EQ(server_.Control("push-tree tester"), "ok");
  ASSERT_TRUE(WaitUntil([this] { return Find(u"\\pushed.txt") != nullptr; }));
}

}  // namespace
}  // namespace vesk::client
