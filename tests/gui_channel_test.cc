// The client's side of the GUI channels against the real stand-in GUI
// program (VeskClientGUI, started from this test's folder), each test in its
// own object folder and with short time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/channel/gui_channels.h"
#include "client/channel/gui_dispatcher.h"
#include "client/channel/gui_program.h"
#include "client/channel/gui_reports.h"
#include "client/volume/volume_table.h"
#include "platform/gui_channel_names.h"
#include "platform/readiness.h"
#include "proto/VeskCmd.pb.h"
#include "tests/sim_harness.h"

namespace vesk::client {
namespace {

using Clock = std::chrono::steady_clock;
using vesk::testing::FromHex;
using vesk::testing::SimHarness;
using vesk::testing::ToHex;

const std::string kPlainReply("\x0A\x02\x08\x00\x12\x02\x08\x00", 8);

GuiChannelTimeouts ShortTimeouts() {
  GuiChannelTimeouts t;
  // Long enough for a loaded machine under the sanitizers; tests of the
  // time-out itself shorten it.
  t.reply_ms[0] = t.reply_ms[1] = t.reply_ms[2] = 30000;
  t.mutex_after_reply_ms = 1000;
  t.restart_pause_ms = 20;
  t.liveness_slice_ms = 50;
  t.driver_thread_budget_ms = 300;
  t.ready_poll_ms = 10;
  t.ready_limit_ms = 30000;
  t.stop_poll_ms = 50;
  t.stop_polls = 10;
  return t;
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string PostData(const std::string& data) {
  VeskMsgPeerPostData m;
  m.mutable_cmdhead()->set_cmdtype(MSG_PeerPostData);
  m.set_data(data);
  return m.SerializeAsString();
}

class GuiChannelTest : public ::testing::Test {
 protected:
  // Starts the program with `script` and opens the channels.
  void Start(const std::string& script, GuiChannelTimeouts timeouts = ShortTimeouts()) {
    harness_.WriteScript(script);
    timeouts_ = timeouts;
    program_ = std::make_unique<GuiProgram>(timeouts_);
    channels_ = std::make_unique<GuiChannels>(program_.get(), &dispatcher_, timeouts_);
    ASSERT_EQ(channels_->Init(), kVeskOk);
    ASSERT_EQ(harness_.Control("ping"), "pong");
  }
  void TearDown() override {
    if (channels_) channels_->Exit();
  }
  [[nodiscard]] ResultCode Send(const std::string& request, std::string* reply, int channel) {
    return channels_->Send(request.data(), request.size(), reply, channel);
  }
  // True once the stand-in has received `count` requests on `channel` (it
  // counts a request when it takes it, before any reply), so a sender whose
  // request is never answered is then waiting for its reply. Bounded.
  bool Received(const std::string& channel, int count) {
    return Reported("count " + channel, "count " + std::to_string(count));
  }
  // True once the stand-in program has ended; bounded (10 s).
  bool ProgramEnded() {
    for (int i = 0; i < 2000 && program_->IsReady(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !program_->IsReady();
  }
  // True once the stand-in answers `question` with `answer`; bounded (10 s).
  bool Reported(const std::string& question, const std::string& answer) {
    for (int i = 0; i < 2000; ++i) {
      if (harness_.Control(question) == answer) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  SimHarness harness_;
  GuiChannelTimeouts timeouts_;
  GuiDispatcher dispatcher_;
  std::unique_ptr<GuiProgram> program_;
  std::unique_ptr<GuiChannels> channels_;
};

TEST_F(GuiChannelTest, RoundTripOnEachSendingChannel) {
  Start("");
  const struct {
    int channel;
    const char* name;
  } cases[] = {{kGuiControl1, "control1"}, {kGuiData1, "data1"}, {kGuiData3, "data3"}};
  for (const auto& c : cases) {
    std::string reply = "stale";
    ASSERT_EQ(Send(PostData(std::string(1000, 'd')), &reply, c.channel), kVeskOk) << c.name;
    EXPECT_EQ(reply, kPlainReply) << c.name;
    EXPECT_EQ(harness_.Control(std::string("codes ") + c.name), "codes 1119") << c.name;
  }
}

TEST_F(GuiChannelTest, EchoOfLargestRequestThatFits) {
  Start("reply data3 echo\n");
  std::string request(platform::kGuiDataMappingSize - 10, 'x');
  std::string reply;
  ASSERT_EQ(Send(request, &reply, kGuiData3), kVeskOk);
  EXPECT_EQ(reply, request);
  request.push_back('y');  // one byte too many for the mapping
  EXPECT_EQ(Send(request, &reply, kGuiData3), kVeskError);
  EXPECT_EQ(harness_.Control("count data3"), "count 1");
}

TEST_F(GuiChannelTest, ZeroLengthReplyIsOk) {
  Start("reply control1 empty\n");
  std::string reply = "stale";
  ASSERT_EQ(Send(PostData("x"), &reply, kGuiControl1), kVeskOk);
  EXPECT_TRUE(reply.empty());
}

TEST_F(GuiChannelTest, OversizedReplyLengthIsRefused) {
  Start("reply data1 oversize\n");
  std::string reply;
  EXPECT_EQ(Send(PostData("x"), &reply, kGuiData1), kVeskError);
  EXPECT_TRUE(reply.empty());
  // The channel stays usable.
  ASSERT_EQ(harness_.Control("reply data1 status"), "ok");
  EXPECT_EQ(Send(PostData("x"), &reply, kGuiData1), kVeskOk);
  EXPECT_EQ(reply, kPlainReply);
}

TEST_F(GuiChannelTest, ProgramKilledHoldingMutexIsRestarted) {
  Start("");
  ASSERT_EQ(harness_.Control("die-holding control1"), "ok");
  std::string reply;
  const auto start = Clock::now();
  // The program dies while holding the mutex: the send fails as soon as the
  // program is seen gone, not at the reply time-out.
  EXPECT_EQ(Send(PostData("1"), &reply, kGuiControl1), kVeskError);
  EXPECT_LT(MsSince(start), 5000);
  // The next send finds it gone, restarts it and fails; the one after works,
  // taking over the mutex the dead program left.
  EXPECT_EQ(Send(PostData("2"), &reply, kGuiControl1), kVeskError);
  EXPECT_TRUE(program_->IsReady());
  EXPECT_EQ(harness_.Starts(), 2);
  ASSERT_EQ(Send(PostData("3"), &reply, kGuiControl1), kVeskOk);
  EXPECT_EQ(reply, kPlainReply);
  EXPECT_EQ(harness_.Control("codes control1"), "codes 1119");
}

TEST_F(GuiChannelTest, ConcurrentSendsRestartTheProgramOnce) {
  Start("");
  ASSERT_EQ(harness_.Control("quit"), "ok");
  ASSERT_TRUE(ProgramEnded());
  std::vector<std::thread> senders;
  for (int i = 0; i < 6; ++i) {
    senders.emplace_back([&, i] {
      std::string reply;
      // Any answer will do: the test counts the restarts.
      [[maybe_unused]] const ResultCode rc = Send(PostData(std::to_string(i)), &reply, i % 3);
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_TRUE(program_->IsReady());
  EXPECT_EQ(harness_.Starts(), 2);
}

TEST_F(GuiChannelTest, LateReplyNeverPairsWithNextRequest) {
  GuiChannelTimeouts t = ShortTimeouts();
  t.reply_ms[0] = 300;
  // Every third request is answered 900 ms late, after its sender gave up.
  Start("reply control1 echo 900 every 3\n", t);
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::atomic<int> mispaired{0};
  std::vector<std::thread> senders;
  for (int id = 0; id < 8; ++id) {
    senders.emplace_back([&, id] {
      for (int n = 0; n < 5; ++n) {
        const std::string request = PostData("sender " + std::to_string(id) + " request " +
                                             std::to_string(n) + std::string(64 * id, '.'));
        std::string reply;
        if (Send(request, &reply, kGuiControl1) != kVeskOk) {
          ++failed;
        } else if (reply != request) {
          ++mispaired;
        } else {
          ++ok;
        }
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(mispaired.load(), 0);
  EXPECT_GT(failed.load(), 0);
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(ok + failed, 40);
}

TEST_F(GuiChannelTest, ReplyThatCameAfterTimeOutIsNotTakenForNextOne) {
  GuiChannelTimeouts t = ShortTimeouts();
  t.reply_ms[0] = 3000;
  // Every second request is answered 4500 ms late. The margins are wide so
  // that a slow machine cannot make the first answer late too.
  Start("reply control1 status 4500 every 2\n", t);
  std::string reply;
  ASSERT_EQ(Send(PostData("first"), &reply, kGuiControl1), kVeskOk);
  EXPECT_EQ(Send(PostData("second"), &reply, kGuiControl1), kVeskError);
  // The late answer lands in the mapping and sets the return event while
  // nobody waits for it.
  EXPECT_TRUE(Reported("late control1", "late 1"));
  ASSERT_EQ(Send(PostData("third"), &reply, kGuiControl1), kVeskOk);
  EXPECT_EQ(reply, kPlainReply);
  EXPECT_EQ(harness_.Control("count control1"), "count 3");
}

TEST_F(GuiChannelTest, BlockedControl1DoesNotBlockData3) {
  GuiChannelTimeouts t = ShortTimeouts();
  t.reply_ms[0] = 60000;
  Start("reply control1 never\n", t);
  std::atomic<bool> control1_done{false};
  ResultCode control1_result = kVeskOk;
  std::thread blocked([&] {
    std::string reply;
    control1_result = Send(PostData("stuck"), &reply, kGuiControl1);
    control1_done = true;
  });
  EXPECT_TRUE(Received("control1", 1));
  for (int i = 0; i < 5; ++i) {
    std::string reply;
    EXPECT_EQ(Send(PostData(std::string(262144, 'b')), &reply, kGuiData3), kVeskOk);
    EXPECT_EQ(reply, kPlainReply);
  }
  EXPECT_FALSE(control1_done.load());
  channels_->Exit();  // ends the wait on control1
  blocked.join();
  EXPECT_EQ(control1_result, kVeskError);
}

TEST_F(GuiChannelTest, ExitEndsWaitingSend) {
  Start("reply control1 never\n");
  ResultCode result = kVeskOk;
  int64_t waited = 0;
  std::thread sender([&] {
    const auto start = Clock::now();
    std::string reply;
    result = Send(PostData("x"), &reply, kGuiControl1);
    waited = MsSince(start);
  });
  EXPECT_TRUE(Received("control1", 1));
  channels_->Exit();
  sender.join();
  EXPECT_EQ(result, kVeskError);
  EXPECT_LT(waited, 5000);  // well before the reply time-out
  std::string reply;
  EXPECT_EQ(Send(PostData("y"), &reply, kGuiData3), kVeskError);
  EXPECT_FALSE(program_->IsReady());
}

TEST_F(GuiChannelTest, ListenersAnswerPushedMessages) {
  std::atomic<int> speed{-1};
  dispatcher_.UpdateHandlers(
      [&](GuiHandlers& h) { h.tell_net_speed = [&](int32_t s) { speed = s; }; });
  Start("");
  VeskCmdTest test;
  test.mutable_cmdhead()->set_cmdtype(CMD_Test);
  test.set_name("t");
  const std::string reply = harness_.Control("push control2 " + ToHex(test.SerializeAsString()));
  ASSERT_EQ(reply.substr(0, 6), "reply ");
  const std::string bytes = FromHex(reply.substr(6));
  EXPECT_EQ(bytes.size(), 196616u);
  EXPECT_EQ(bytes.find_first_not_of('A', 8), std::string::npos);

  VeskCmdTellNetSpeed net;
  net.mutable_cmdhead()->set_cmdtype(CMD_TellNetSpeed);
  net.set_netspeed(80);
  EXPECT_EQ(harness_.Control("push data2 " + ToHex(net.SerializeAsString())),
            "reply " + ToHex(kPlainReply));
  EXPECT_EQ(speed.load(), 80);
  // An empty message is answered too, and so is a frame whose length claims
  // more than the mapping holds: it is read as a message without content.
  EXPECT_EQ(harness_.Control("push data2 "), "reply " + ToHex(kPlainReply));
  EXPECT_EQ(harness_.Control("push-oversize control2"), "reply " + ToHex(kPlainReply));
  EXPECT_EQ(speed.load(), 80);
}

// Publishes drive `index` with group 9 in the volume table, as a mount would.
void PublishDrive(int index) {
  ASSERT_EQ(CreateVolumeTable(), kVeskOk);
  DriveContext* context = GetDriveContext(index);
  ASSERT_EQ(InitDriveContext(index, context), kVeskOk);
  std::strcpy(context->GroupUUID, "A0B1C2D3-0000-1111-2222-333344445555");
  PublishDriveContext(context, 9);
}

void UnpublishDrive(int index) {
  DriveContext* context = GetDriveContext(index);
  context->gate.CloseAndDrain();
  ClearDriveContext(context);
}

TEST_F(GuiChannelTest, ReportsTravelOnControl1) {
  Start("");
  PublishDrive(4);
  std::shared_ptr<GuiChannels> installed(channels_.get(), [](GuiChannels*) {});
  InstallGuiChannels(installed);
  SendStatusMsg(-1, 0, std::nullopt);
  SendUnmountMsg(26);  // outside 0 to 25: nothing is sent
  SendUnmountMsg(-1);
  SendUnmountMsg(5);  // not mounted: sent, named by its index alone
  SendStatusMsg(5, 4, u"shrinking");
  SendUnmountMsg(4);
  SendFileErrorMsg(4, kFileErrorNoSpace, u"a.txt");
  SendExtendFileMsg(4, core::InodeRecord{}, 0, 10);
  SendStatusMsg(4, 4, u"shrinkFin");
  InstallGuiChannels(nullptr);
  UnpublishDrive(4);
  EXPECT_EQ(harness_.Control("codes control1"), "codes 205 204 204 214 106 205");
}

TEST_F(GuiChannelTest, DriverThreadReportGivesUpWithinBudget) {
  Start("reply control1 never\n");
  PublishDrive(0);
  std::shared_ptr<GuiChannels> installed(channels_.get(), [](GuiChannels*) {});
  InstallGuiChannels(installed);
  // Another sender holds control1 waiting for its reply.
  std::thread slow([&] {
    std::string reply;
    // Ended by Exit below; its answer does not matter.
    [[maybe_unused]] const ResultCode rc = Send(PostData("slow"), &reply, kGuiControl1);
  });
  EXPECT_TRUE(Received("control1", 1));
  const auto start = Clock::now();
  SendFileErrorMsg(0, kFileErrorNotReachable, u"f");
  const int64_t waited = MsSince(start);
  InstallGuiChannels(nullptr);
  UnpublishDrive(0);
  EXPECT_GE(waited, 250);
  EXPECT_LT(waited, 5000);  // the sender ahead of it waits 10 s
  channels_->Exit();        // ends that wait
  slow.join();
}

TEST_F(GuiChannelTest, BudgetedSendDoesNotWaitForRestart) {
  Start("");
  ASSERT_EQ(harness_.Control("quit"), "ok");
  ASSERT_TRUE(ProgramEnded());
  harness_.WriteScript("never-ready\n");  // a restart would wait out the readiness limit
  const std::string request = PostData("x");
  std::string reply;
  const auto start = Clock::now();
  EXPECT_EQ(channels_->Send(request.data(), request.size(), &reply, kGuiControl1, 300), kVeskError);
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_EQ(harness_.Starts(), 1);
}

class GuiProgramTest : public ::testing::Test {
 protected:
  SimHarness harness_;
};

TEST_F(GuiProgramTest, ReadinessWaitEndsWhenProgramExits) {
  harness_.WriteScript("never-ready\nexit-after 200\n");
  GuiChannelTimeouts t = ShortTimeouts();
  t.ready_limit_ms = 20000;
  GuiProgram program(t);
  const auto start = Clock::now();
  EXPECT_FALSE(program.Start());
  EXPECT_LT(MsSince(start), 5000);
}

TEST_F(GuiProgramTest, ReadinessWaitIsBounded) {
  harness_.WriteScript("never-ready\n");
  GuiChannelTimeouts t = ShortTimeouts();
  t.ready_limit_ms = 300;
  GuiProgram program(t);
  const auto start = Clock::now();
  EXPECT_FALSE(program.Start());
  EXPECT_GE(MsSince(start), 300);
  EXPECT_LT(MsSince(start), 5000);
  // The straggler was terminated.
  EXPECT_EQ(harness_.Control("ping", 200), "unreachable");
}

TEST_F(GuiProgramTest, StopTerminatesProgramThatIgnoresExitEvent) {
  harness_.WriteScript("ignore-exit\n");
  GuiChannelTimeouts t = ShortTimeouts();
  GuiProgram program(t);
  ASSERT_TRUE(program.Start());
  const auto start = Clock::now();
  program.Stop();
  EXPECT_GE(MsSince(start), 450);  // ten looks, 50 ms apart
  EXPECT_FALSE(program.IsReady());
}

TEST_F(GuiProgramTest, StopEndsProgramThatHonoursExitEvent) {
  GuiProgram program(ShortTimeouts());
  ASSERT_TRUE(program.Start());
  EXPECT_TRUE(platform::ReadinessObjectExists(platform::kGuiReadyMutexName));
  program.Stop();
  EXPECT_FALSE(program.IsReady());
}

}  // namespace
}  // namespace vesk::client
