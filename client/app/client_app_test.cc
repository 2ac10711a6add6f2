/*
 * Tests RunClient end to end on a thread of its own. Every module slot holds a RecordingModule
 * that logs prepare, start, stop and session-end events into one shared Recorder. Each test gets a
 * fresh temporary folder for the named objects and APPDATA, and a keep-awake recorder in place of
 * the real power setting. The tests check start and stop order, the global state modules find,
 * signal-driven shutdown, the staged-update and second-instance early ends, real driver and
 * work-queue modules over a loopback channel, the keep-awake timer under a fake clock, and the
 * user-information command. StartClient waits until the main window's loop answers;
 * CloseMainDialog or a signal ends the client, and JoinClient collects its exit code.
 */
#include "client/app/client_app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/app/driver_module.h"
#include "client/app/main_window.h"
#include "client/app/single_instance.h"
#include "client/app/user_info.h"
#include "client/app/work_queue_module.h"
#include "client/channel/gui_dispatcher.h"
#include "client/fs/loopback_driver_channel.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/volume/fsd_control_request.h"
#include "client/volume/volume_table.h"
#include "platform/clock.h"
#include "platform/keep_awake.h"
#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "platform/readiness.h"
#include "platform/shell_channels.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/keep_awake_recorder.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

class Recorder {
 public:
  // Notifies under the lock, so a waiter's predicate always sees the new event.
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> guard(mu_);
    events_.push_back(event);
    cv_.notify_all();
  }
  // Answers a copy, so callers can inspect it while the client thread keeps adding.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mu_);
    events_.clear();
  }
  // Bounded in real time, so a client that never gets there fails the test.
  bool WaitFor(const std::string& event) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate scans every event, so one recorded before the wait began still counts. It
    // answers false after 10 seconds.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const std::string& e : events_) {
        if (e == event) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class RecordingModule : public ClientModule {
 public:
  RecordingModule(Recorder* recorder, const char* name) : recorder_(recorder), name_(name) {}
  const char* name() const override { return name_; }
  // RunClient prepares only the servers slot, so "prepare:servers" is the only prepare event
  // expected.
  bool Prepare() override {
    recorder_->Add(std::string("prepare:") + name_);
    return true;
  }
  bool Start() override {
    // on_start runs on the client thread just before the event is recorded, letting a test inspect
    // global state at that moment.
    if (on_start) on_start();
    recorder_->Add(std::string("start:") + name_);
    // False makes the module count as not started, so it is never stopped.
    return start_result;
  }
  void Stop() override { recorder_->Add(std::string("stop:") + name_); }
  void OnSessionEnd() override { recorder_->Add(std::string("session-end:") + name_); }

  std::function<void()> on_start;
  bool start_result = true;

 private:
  Recorder* recorder_;
  const char* name_;
};

class ClientAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, giving each test its own folder.
    char pattern[] = "/tmp/vesk_client_app_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Named objects and the app-data folder live under the test's folder, so one test's objects
    // never meet another's.
    setenv("VESK_IPC_DIR", (root_ + "/ipc").c_str(), 1);
    setenv("APPDATA", (root_ + "/appdata").c_str(), 1);
    // Keep-awake requests go to the recorder instead of the system.
    platform::SetKeepAwake(&keep_awake_);

    // One recording module per slot; the names become the event texts.
    const std::pair<ModuleSlot, const char*> kSlots[] = {
        {ModuleSlot::kShellServers, "servers"}, {ModuleSlot::kCompanionBridge, "bridge"},
        {ModuleSlot::kTreeRefresh, "tree"},     {ModuleSlot::kPower, "power"},
        {ModuleSlot::kGuiChannels, "gui"},      {ModuleSlot::kTransfers, "transfers"},
        {ModuleSlot::kWorkQueue, "workqueue"},  {ModuleSlot::kDriverLoop, "driver"},
        {ModuleSlot::kVolumes, "volumes"},
    };
    for (const auto& [slot, name] : kSlots) {
      modules_.push_back(std::make_unique<RecordingModule>(&recorder_, name));
      options_.modules[slot] = modules_.back().get();
    }
    // Each hook records itself. The update hook answers false, so start-up goes on.
    options_.hooks.install_crash_handler = [this] { recorder_.Add("hook:crash"); };
    options_.hooks.start_staged_update = [this] {
      recorder_.Add("hook:update");
      return false;
    };
    options_.hooks.release_stale_volumes = [this] { recorder_.Add("hook:stale"); };
  }

  void TearDown() override {
    platform::SetKeepAwake(nullptr);
    // The whole temporary tree is removed; a non-zero status fails the test.
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  RecordingModule* Module(ModuleSlot slot) {
    // The cast holds only while the slot still holds a RecordingModule;
    // DriverAndWorkQueueModulesRunForReal puts real modules into two slots.
    return static_cast<RecordingModule*>(options_.modules[slot]);
  }

  // Starts the client on a thread of its own (it plays the process's first
  // thread) and waits until its main window runs.
  void StartClient() {
    // exit_code_ is written on the client thread and read only after the join.
    client_ = std::thread([this] { exit_code_ = RunClient(options_); });
    // The servers start last, so this event means every module is up.
    ASSERT_TRUE(recorder_.WaitFor("start:servers"));
    // An empty task that comes back proves the window's loop is dispatching.
    ASSERT_TRUE(SendToMainWindow([] {}));  // the window's loop runs
  }
  int JoinClient() {
    client_.join();
    return exit_code_;
  }

  std::string root_;
  Recorder recorder_;
  platform::KeepAwakeRecorder keep_awake_;
  std::vector<std::unique_ptr<RecordingModule>> modules_;
  ClientOptions options_;
  std::thread client_;
  int exit_code_ = -1;
};

TEST_F(ClientAppTest, StartsAndStopsEveryModuleInItsOrder) {
  StartClient();
  // The single-instance object exists while the client runs.
  EXPECT_TRUE(platform::ReadinessObjectExists(kClientReadyName));
  CloseMainDialog();
  EXPECT_EQ(JoinClient(), kExitOk);

  // Hooks first, then the servers are prepared, the other modules started and the servers started
  // last; stopping begins with the servers and ends with tree.
  const std::vector<std::string> expected = {
      "hook:crash",   "hook:update",    "hook:stale",    "prepare:servers", "start:bridge",
      "start:tree",   "start:power",    "start:gui",     "start:transfers", "start:workqueue",
      "start:driver", "start:volumes",  "start:servers", "stop:servers",    "stop:volumes",
      "stop:driver",  "stop:workqueue", "stop:power",    "stop:gui",        "stop:transfers",
      "stop:bridge",  "stop:tree",
  };
  EXPECT_EQ(recorder_.Events(), expected);
  // The object is released at the end, so another client could start.
  EXPECT_FALSE(platform::ReadinessObjectExists(kClientReadyName));
  // The machine may sleep again once the client has ended.
  ASSERT_FALSE(keep_awake_.States().empty());
  EXPECT_EQ(keep_awake_.States().back(), platform::kExecutionContinuous);
  // Once the window has ended, a close returns at once.
  CloseMainDialog();  // the window has ended: returns at once
}

TEST_F(ClientAppTest, ModulesFindTheGlobalStateThatStartUpBuiltBeforeThem) {
  // The bridge is the first module started, so every drive context and the client state must exist
  // before any module starts.
  Module(ModuleSlot::kCompanionBridge)->on_start = [this] {
    for (int32_t i = 0; i < kDriveCount; ++i) EXPECT_NE(GetDriveContext(i), nullptr);
    ClientState* state = GetClientState();
    ASSERT_NE(state, nullptr);
    std::u16string expected = u"";
    // The expected folder is APPDATA plus "/Quibex", widened character by character.
    for (char c : root_ + "/appdata/Quibex") expected.push_back(static_cast<char16_t>(c));
    EXPECT_EQ(state->app_data_folder, expected);
  };
  Module(ModuleSlot::kWorkQueue)->on_start = [] {
    EXPECT_EQ(GetClientState()->block_size, kClientBlockSize);
    EXPECT_EQ(GetClientState()->process_id, static_cast<uint32_t>(getpid()));
  };
  StartClient();
  CloseMainDialog();
  EXPECT_EQ(JoinClient(), kExitOk);
  // The app-data folder is also created on disk.
  EXPECT_EQ(access((root_ + "/appdata/Quibex").c_str(), F_OK), 0);
}

TEST_F(ClientAppTest, EndOfSessionSignalsEndTheClientInOrder) {
  // Both signals run in one fixture; Clear between rounds keeps the second round's events apart.
  // The client can start again because the first run released its single-instance object.
  for (int signal_number : {SIGTERM, SIGINT}) {
    StartClient();
    // RunClient routed end signals to its loop, so signalling its own process ends the session.
    kill(getpid(), signal_number);
    EXPECT_EQ(JoinClient(), kExitOk) << "signal " << signal_number;
    std::vector<std::string> events = recorder_.Events();
    auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e); };
    ASSERT_NE(at("session-end:volumes"), events.end());
    // Volumes hear the session end before the servers stop, and the servers stop before the
    // volumes do.
    EXPECT_LT(at("session-end:volumes"), at("stop:servers"));
    EXPECT_LT(at("stop:servers"), at("stop:volumes"));
    EXPECT_EQ(events.back(), "stop:tree");
    recorder_.Clear();
  }
}

TEST_F(ClientAppTest, AStagedUpdateEndsStartUpBeforeAnyObjectIsMade) {
  options_.hooks.start_staged_update = [this] {
    recorder_.Add("hook:update");
    // The update hook runs before the single-instance object is taken.
    EXPECT_FALSE(platform::ReadinessObjectExists(kClientReadyName));
    return true;
  };
  EXPECT_EQ(RunClient(options_), kExitOk);
  // Only the first two hooks run; the stale-volume hook and every module are skipped.
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"hook:crash", "hook:update"}));
}

TEST_F(ClientAppTest, ASecondInstanceWakesTheRunningClientAndEnds) {
  // This test plays the running client: it holds the single-instance object
  // and serves the command channel.
  platform::ReadinessObject running;
  // Holding the object makes RunClient see it as already taken and act as a second instance.
  ASSERT_EQ(platform::ReadinessObject::Acquire(kClientReadyName, &running), kVeskOk);
  platform::NamedMutex mutex;
  platform::NamedEvent event;
  platform::NamedMapping mapping;
  // A mutex, an auto-reset event and a mapping under the names the client uses to reach the
  // running instance.
  ASSERT_EQ(platform::NamedMutex::Create(platform::kShellCommandMutexName, false, &mutex), kVeskOk);
  ASSERT_EQ(platform::NamedEvent::Create(platform::kShellCommandEventName,
                                         platform::EventReset::kAuto, false, &event),
            kVeskOk);
  ASSERT_EQ(platform::NamedMapping::Create(platform::kShellCommandMappingName,
                                           platform::kShellCommandMappingSize, &mapping),
            kVeskOk);
  // A free block (command 0) whose other bytes show what is written.
  std::memset(mapping.data() + 8, 0xEE, platform::kShellCommandMappingSize - 8);

  // A second instance counts as a normal end, not a failed start.
  EXPECT_EQ(RunClient(options_), kExitOk);
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"hook:crash", "hook:update"}));
  // Wait(0) only polls: the client has already set the event.
  EXPECT_EQ(event.Wait(0), platform::WaitResult::kSignaled);
  // The block written: first byte 2, the other 15 bytes zero.
  const uint8_t kWake[16] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(mapping.data(), kWake, sizeof(kWake)), 0);
  // Byte 16 keeps its 0xEE fill.
  EXPECT_EQ(mapping.data()[16], 0xEE);  // only the 16 bytes are written
}

TEST_F(ClientAppTest, ASecondInstanceEndsAlsoWhenTheChannelIsMissing) {
  platform::ReadinessObject running;
  ASSERT_EQ(platform::ReadinessObject::Acquire(kClientReadyName, &running), kVeskOk);
  // With no channel to write to, the second instance still ends with kExitOk.
  EXPECT_EQ(RunClient(options_), kExitOk);
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"hook:crash", "hook:update"}));
}

TEST_F(ClientAppTest, AModuleThatFailsToStartIsNotStopped) {
  Module(ModuleSlot::kTransfers)->start_result = false;
  StartClient();
  CloseMainDialog();
  EXPECT_EQ(JoinClient(), kExitOk);
  std::vector<std::string> events = recorder_.Events();
  // Transfers failed to start and are never stopped, while the bridge is stopped exactly once.
  EXPECT_EQ(std::count(events.begin(), events.end(), "stop:transfers"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "stop:bridge"), 1);
}

TEST_F(ClientAppTest, DriverAndWorkQueueModulesRunForReal) {
  LoopbackDriverChannel channel;
  std::atomic<int> requests{0};
  // The handler counts each request and reports a 24-byte reply.
  DriverModule driver(
      channel, [&](uint32_t, const uint8_t*, size_t, uint8_t*, size_t, uint32_t* reply_size) {
        ++requests;
        *reply_size = 24;
        return 1;
      });
  WorkQueueModule work_queue;
  // Real modules replace the recording ones in these two slots; Module() must not be used for them
  // afterwards.
  options_.modules[ModuleSlot::kDriverLoop] = &driver;
  options_.modules[ModuleSlot::kWorkQueue] = &work_queue;
  StartClient();

  EXPECT_EQ(ActiveDriverChannel(), &channel);
  EXPECT_EQ(channel.registered_mode(), DriverChannel::kModeCurrent);
  EXPECT_TRUE(channel.Inject(5, std::vector<uint8_t>(24), 88).delivered);
  // The handler has already run by the time Inject returns.
  EXPECT_EQ(requests.load(), 1);
  // The two flag requests, after the loop runs: driver flags 1, client flags 3.
  auto sent = channel.SentRequests();
  // Exactly two requests were sent, driver flags first, each compared byte for byte against a
  // freshly built request.
  ASSERT_EQ(sent.size(), 2u);
  FsdFlagsRequest driver_flags = MakeFlagsRequest(kFsdCommandDriverFlags, 1);
  FsdFlagsRequest client_flags = MakeFlagsRequest(kFsdCommandClientFlags, 3);
  EXPECT_EQ(std::memcmp(sent[0].data(), &driver_flags, sizeof(driver_flags)), 0);
  EXPECT_EQ(sent[0].size(), sizeof(driver_flags));
  EXPECT_EQ(std::memcmp(sent[1].data(), &client_flags, sizeof(client_flags)), 0);
  EXPECT_EQ(GetClientState()->client_flags.load(), 3u);
  EXPECT_EQ(driver.driver_flags(), 1u);

  WorkItem* item = AllocWorkItemBlock(sizeof(WorkItem));
  // The handler releases its own item.
  item->handler = [](WorkItem* w) { ReleaseWorkItem(w); };
  // Accepted (1) while the queue runs. After shutdown the post answers 0, and the caller still
  // owns the item and releases it.
  EXPECT_EQ(PostWorkItem(item), 1);

  CloseMainDialog();
  EXPECT_EQ(JoinClient(), kExitOk);
  // Shutdown stopped the channel and cleared the active channel.
  EXPECT_FALSE(channel.running());
  EXPECT_EQ(ActiveDriverChannel(), nullptr);
  WorkItem* late = AllocWorkItemBlock(sizeof(WorkItem));
  EXPECT_EQ(PostWorkItem(late), 0);
  ReleaseWorkItem(late);
}

TEST_F(ClientAppTest, KeepAwakeTimerFollowsTheMountedDrives) {
  platform::FakeClock clock;
  // Under the fake clock, timers move only when Advance is called.
  platform::SetClock(&clock);
  StartClient();
  auto states_after = [&](uint64_t advance_ms) {
    clock.Advance(advance_ms);
    // Two round trips: the window has looked at its timers after the move.
    SendToMainWindow([] {});
    SendToMainWindow([] {});
    return keep_awake_.States();
  };
  // Nothing is recorded at 7,999 ms; one more millisecond reaches 8,000 and records the first
  // state.
  EXPECT_TRUE(states_after(7999).empty());  // the first test comes 8000 ms after opening
  EXPECT_EQ(states_after(1), (std::vector<uint32_t>{0x80000000}));
  DriveContext* z = GetDriveContext(25);
  // Publishing drive 25 counts as a mounted drive, and the next check 8,000 ms later records the
  // second state.
  PublishDriveContext(z, 99);
  EXPECT_EQ(states_after(8000), (std::vector<uint32_t>{0x80000000, 0x80000001}));
  // The gate is drained before the context is cleared.
  z->gate.CloseAndDrain();
  ClearDriveContext(z);
  // With the drive cleared, the next check goes back to the first state.
  EXPECT_EQ(states_after(8000), (std::vector<uint32_t>{0x80000000, 0x80000001, 0x80000000}));
  CloseMainDialog();
  EXPECT_EQ(JoinClient(), kExitOk);
  // The real clock is restored only after the join, once the client thread can no longer read the
  // fake one.
  platform::SetClock(nullptr);
  EXPECT_FALSE(SendToMainWindow([] {}));  // no window any more
}

TEST_F(ClientAppTest, UserInformationReplacesTheIdentity) {
  ASSERT_EQ(CreateVolumeTable(), kVeskOk);
  // The 32-hex-digit user text comes back in the dashed 8-4-4-4-12 form; the client GUID text is
  // parsed into fields, e.g. Data1 0x0a1b2c3d and a last byte of 0xf9.
  StoreUserInfo("00112233445566778899AABBCCDDEEFF", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", 77, 5);
  ClientIdentity first = GetClientState()->Identity();
  EXPECT_EQ(first.user_uuid, "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(first.client_uuid.Data1, 0x0a1b2c3du);
  EXPECT_EQ(first.client_uuid.Data4[7], 0xf9);
  EXPECT_EQ(first.client_id, 77);
  EXPECT_EQ(first.user_id, 5);

  // A second command, as the GUI program sends it, overwrites every field it
  // carries; a text that is not a GUID leaves its field as it was.
  RegisterUserInfoHandler();
  VeskCmdUserInfo message;
  message.mutable_cmdhead()->set_cmdtype(CMD_UserInfo);
  // Not a GUID, so the user UUID keeps its first value.
  message.set_useruuid("not a guid");
  // 32 hex digits without dashes are accepted as the client UUID.
  message.set_clientuuid("ffffffffffffffffffffffffffffffff");
  message.set_clientid(78);
  message.set_userid(6);
  std::string bytes = message.SerializeAsString();
  // Padded to 4096 bytes for the dispatcher's buffer; only the first ByteSizeLong bytes are the
  // message.
  bytes.resize(4096);
  uint32_t reply_length = 0;
  ASSERT_EQ(DispatchGuiCommand(reinterpret_cast<uint8_t*>(bytes.data()),
                               static_cast<uint32_t>(message.ByteSizeLong()), bytes.size(),
                               &reply_length),
            kVeskOk);
  ClientIdentity second = GetClientState()->Identity();
  EXPECT_EQ(second.user_uuid, first.user_uuid);
  EXPECT_EQ(second.client_uuid.Data1, 0xffffffffu);
  EXPECT_EQ(second.client_id, 78);
  EXPECT_EQ(second.user_id, 6);
}

}  // namespace
}  // namespace vesk::client
