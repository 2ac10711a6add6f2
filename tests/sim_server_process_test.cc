// The client's GUI channels against the real stand-in GUI program relaying to
// the real simulated server, three processes: what the server says reaches
// the client's dispatcher, the client's requests get the server's answers,
// and link faults end as the client expects (status 7, then a refresh).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/channel/gui_channels.h"
#include "client/channel/gui_dispatcher.h"
#include "client/channel/gui_program.h"
#include "proto/VeskCmd.pb.h"
#include "tests/linked_client.h"
#include "tests/scenario/scenario_server.h"
#include "tests/sim_harness.h"

namespace vesk::client {
namespace {

using namespace std::chrono_literals;
using scenario::ScenarioServer;

constexpr auto kEventWait = 30s;

// What the client's dispatcher was handed, for the test to wait on.
class Seen {
 public:
  void Add(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(what));
    cv_.notify_all();
  }
  // Waits until `what` has been seen `times` times in all.
  bool WaitFor(const std::string& what, int times = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kEventWait, [&] {
      int n = 0;
      for (const std::string& e : events_) n += e == what ? 1 : 0;
      return n >= times;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class SimServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    const std::string app_data = harness_.dir() + "/appdata";
    ASSERT_EQ(mkdir(app_data.c_str(), 0700), 0);
    setenv("APPDATA", app_data.c_str(), 1);
    setenv("VESK_SIM_SERVER", server_.socket().c_str(), 1);
    setenv("VESK_SIM_USER", "demo", 1);
    setenv("VESK_SIM_CLIENT", "tester", 1);
    setenv("VESK_SIM_RELAY_WAIT_MS", "1000", 1);
    dispatcher_.UpdateHandlers([this](GuiHandlers& h) {
      h.user_info = [this](const VeskCmdUserInfo&) { seen_.Add("user-info"); };
      h.mount = [this](const VeskCmdMount& m) {
        group_id_ = m.groupid();
        root_id_ = m.rootid();
        seen_.Add(m.containerpath().empty() ? "mount without folder" : "mount");
      };
      h.require_update_local_dir_tree = [this](int32_t, int32_t) { seen_.Add("refresh"); };
      h.msg_create_file = [this](const MsgCreateFileArgs& a) {
        seen_.Add("create " + std::string(a.file_name.begin(), a.file_name.end()));
      };
    });
  }
  void TearDown() override {
    if (channels_) channels_->Exit();
    for (const char* name : {"APPDATA", "VESK_SIM_SERVER", "VESK_SIM_USER", "VESK_SIM_CLIENT",
                             "VESK_SIM_RELAY_WAIT_MS"}) {
      unsetenv(name);
    }
  }
  void Start(uint32_t control1_reply_ms = 30000) {
    timeouts_ = testing::LinkedTimeouts(control1_reply_ms);
    program_ = std::make_unique<GuiProgram>(timeouts_);
    channels_ = std::make_unique<GuiChannels>(program_.get(), &dispatcher_, timeouts_);
    ASSERT_EQ(channels_->Init(), kVeskOk);
    ASSERT_TRUE(seen_.WaitFor("user-info"));
    ASSERT_TRUE(seen_.WaitFor("mount"));
  }
  // Sends a folder create on control1; the reply's status and file id.
  [[nodiscard]] ResultCode CreateFolder(const std::string& uuid, const std::string& name,
                                        int* status, int64_t* id) {
    VeskCmdCreateFile m;
    m.mutable_cmdhead()->set_cmdtype(CMD_CreateFile);
    m.mutable_cmdhead()->set_groupid(group_id_);
    m.mutable_cmdhead()->set_fileuuid(uuid);
    m.set_filename(name);
    m.set_parentid(root_id_);
    m.set_fsflags(0x10);
    const std::string request = m.SerializeAsString();
    std::string reply;
    const ResultCode rc = channels_->Send(request.data(), request.size(), &reply, kGuiControl1);
    VeskRetCreateFile r;
    r.ParsePartialFromString(reply);
    *status = r.status().status();
    *id = r.cmdhead().fileid();
    return rc;
  }
  int64_t ServerId(const std::string& path) {
    const std::string answer = server_.Control("id demo " + path);
    return answer.rfind("id ", 0) == 0 ? std::stoll(answer.substr(3)) : -1;
  }

  ScenarioServer server_;
  vesk::testing::SimHarness harness_;
  Seen seen_;
  int32_t group_id_ = 0;
  int64_t root_id_ = 0;
  GuiChannelTimeouts timeouts_;
  GuiDispatcher dispatcher_;
  std::unique_ptr<GuiProgram> program_;
  std::unique_ptr<GuiChannels> channels_;
};

std::string Uuid(int n) {
  std::string digits = std::to_string(n);
  return std::string(32 - digits.size(), 'a') + digits;
}

TEST_F(SimServerProcessTest, CreateGetsTheServersIds) {
  Start();
  int status = -1;
  int64_t id = 0;
  ASSERT_EQ(CreateFolder(Uuid(1), "docs", &status, &id), kVeskOk);
  EXPECT_EQ(status, VESK2_SUCCESS);
  EXPECT_EQ(id, ServerId("docs"));
  // The answers to the login pushes travel on the link, the question on the
  // control socket: the server may be asked before it has read the second
  // answer. Each "quiet" waits for the server to settle before the next look.
  std::string acks;
  for (int i = 0; i < 100 && (acks = server_.Control("acks tester")) != "acks 203:0 202:0"; ++i) {
    EXPECT_EQ(server_.Control("quiet 20"), "ok");
  }
  EXPECT_EQ(acks, "acks 203:0 202:0");
}

TEST_F(SimServerProcessTest, RemoteMkdirReachesTheDispatcher) {
  Start();
  ASSERT_EQ(server_.Control("mkdir demo remote"), "ok");
  EXPECT_TRUE(seen_.WaitFor("create remote"));
  ASSERT_EQ(server_.Control("mkdir demo missed quiet"), "ok");
  ASSERT_EQ(server_.Control("mkdir demo after"), "ok");
  EXPECT_TRUE(seen_.WaitFor("create after"));
}

TEST_F(SimServerProcessTest, DroppedLinkAnswersNetErrorThenRefreshes) {
  Start();
  ASSERT_EQ(server_.Control("fault 12 drop 1"), "ok");
  int status = -1;
  int64_t id = 0;
  ASSERT_EQ(CreateFolder(Uuid(2), "lost", &status, &id), kVeskOk);
  EXPECT_EQ(status, VESK2_NET_ERROR);
  EXPECT_TRUE(seen_.WaitFor("refresh"));
  // The client tries again, as it does on status 7, and gets through.
  ASSERT_EQ(CreateFolder(Uuid(2), "lost", &status, &id), kVeskOk);
  EXPECT_EQ(status, VESK2_SUCCESS);
  EXPECT_EQ(id, ServerId("lost"));
}

TEST_F(SimServerProcessTest, SlowAnswerArrivesLate) {
  Start();
  ASSERT_EQ(server_.Control("fault 12 slow 400 1"), "ok");
  int status = -1;
  int64_t id = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(CreateFolder(Uuid(3), "slow", &status, &id), kVeskOk);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(status, VESK2_SUCCESS);
}

TEST_F(SimServerProcessTest, SilentServerTimesOutAndTheRetryGetsTheSameId) {
  Start(/*control1_reply_ms=*/2500);
  ASSERT_EQ(server_.Control("fault 12 silent 1"), "ok");
  int status = -1;
  int64_t id = 0;
  EXPECT_NE(CreateFolder(Uuid(4), "unanswered", &status, &id), kVeskOk);
  // The server did the create; only the answer was lost.
  const int64_t stored = ServerId("unanswered");
  EXPECT_GT(stored, 0);
  ASSERT_EQ(CreateFolder(Uuid(4), "unanswered", &status, &id), kVeskOk);
  EXPECT_EQ(status, VESK2_SUCCESS);
  EXPECT_EQ(id, stored);
}

TEST_F(SimServerProcessTest, KilledServerKeepsEveryAcknowledgedChange) {
  Start();
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    int status = -1;
    int64_t id = 0;
    ASSERT_EQ(CreateFolder(Uuid(10 + i), "kept" + std::to_string(i), &status, &id), kVeskOk);
    ASSERT_EQ(status, VESK2_SUCCESS);
    ids.push_back(id);
  }
  ASSERT_TRUE(server_.Kill());
  ASSERT_TRUE(server_.Start());
  EXPECT_TRUE(seen_.WaitFor("refresh")) << "the relay links again";
  EXPECT_EQ(server_.Control("count demo"), "count 5");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ServerId("kept" + std::to_string(i)), ids[i]);
}

}  // namespace
}  // namespace vesk::client
