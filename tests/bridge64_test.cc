// The client's bridge against the real companion (Vesk64Util lies next to
// this test, as it lies next to the client), and against a hostile one
// played by a thread of the test.
#include "client/app/bridge64.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "client/volume/app_rules.h"
#include "platform/bridge64_layout.h"
#include "platform/channel_frame.h"
#include "platform/named_channel.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/readiness.h"
#include "platform/testing/temp_ipc_dir.h"

namespace vesk::client {
namespace {

using platform::Process;
using platform::WaitResult;
using SteadyClock = std::chrono::steady_clock;

// Helper program that lies in this test's own program folder; the tests start it with arguments
// such as {"sleep", "60000"} or {"exit", "0"}, and its name is also the answer expected for a
// child's path.
constexpr char kChild[] = "ipc_test_child";

// Waits (bounded) until `condition` holds.
bool WaitUntil(const std::function<bool()>& condition, int limit_ms = 10000) {
  // The deadline is fixed once, and the condition is checked before the clock, so a condition that
  // already holds returns true even with a zero limit; with the default 10000 ms it is polled
  // about 2000 times at 5 ms apart.
  const auto end = SteadyClock::now() + std::chrono::milliseconds(limit_ms);
  while (!condition()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Short polls (10 ms, 50 ms) and 5-second limits, so a companion that never answers fails a test
// in seconds instead of hanging it; single tests shorten these further, e.g. ready_limit_ms 300 or
// answer_ms 200.
Bridge64Settings FastSettings() {
  Bridge64Settings s;
  s.ready_poll_ms = 10;
  s.ready_limit_ms = 5000;
  s.answer_ms = 5000;
  s.liveness_slice_ms = 50;
  s.stop_poll_ms = 50;
  return s;
}

std::u16string Name(Bridge64* bridge, pid_t pid, ResultCode* rc, size_t capacity = 64) {
  // Prefilled with '#' rather than zeros, so a bridge that writes no terminator is caught as "<no
  // NUL>" instead of passing by accident.
  std::u16string buffer(capacity, u'#');
  *rc = bridge->GetProcessPath(pid, buffer.data(), capacity);
  // The name is everything before the first NUL; e.g. capacity 10 and "ipc_test_child" should
  // leave "ipc_test_" followed by NUL.
  const size_t end = buffer.find(u'\0');
  return end == std::u16string::npos ? u"<no NUL>" : buffer.substr(0, end);
}

// Maps each byte to one UTF-16 unit, which matches the bridge's answer only for ASCII names.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Whether process `pid` has ended: gone, or a zombie not reaped yet. Its
// readiness object goes as its files close, a moment before that.
bool Ended(pid_t pid) {
  // An unreadable stat file means the process is gone. The name field sits in parentheses and may
  // itself hold ')' or spaces, so the state letter is found two characters after the last ')',
  // e.g. "42 (a) b) Z ..." gives 'Z'.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t name_end = line.rfind(')');
  // A line too short to hold a state letter counts as ended rather than indexing past its end.
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return true;
  const char state = line[name_end + 2];
  return state == 'Z' || state == 'X';
}

// The readiness object's presence is what counts as "ready", whoever holds it; FakeCompanion below
// holds the same name so that the bridge treats it as the companion.
bool CompanionReady() { return platform::ReadinessObjectExists(platform::kBridge64ReadyName); }

class Bridge64Test : public ::testing::Test {
 protected:
  platform::testing::TempIpcDir ipc_;
  // Declared after ipc_, so the bridge is destroyed first, while ipc_ still exists.
  Bridge64 bridge_;
};

TEST_F(Bridge64Test, NamesOwnProcessChildrenAndGoneOnes) {
  ASSERT_EQ(bridge_.Init(true, FastSettings()), kVeskOk);
  ASSERT_TRUE(CompanionReady());
  ResultCode rc;
  std::string own;
  ASSERT_EQ(platform::ExecutableBaseName(getpid(), &own), kVeskOk);
  EXPECT_EQ(Name(&bridge_, getpid(), &rc), Wide(own));
  EXPECT_EQ(rc, kVeskOk);

  Process child;
  ASSERT_EQ(Process::Start(kChild, {"sleep", "60000"}, false, &child), kVeskOk);
  EXPECT_EQ(Name(&bridge_, child.pid(), &rc), Wide(kChild));
  EXPECT_EQ(rc, kVeskOk);
  // A 10-unit buffer: 9 units and the NUL.
  EXPECT_EQ(Name(&bridge_, child.pid(), &rc, 10), Wide(std::string(kChild).substr(0, 9)));
  EXPECT_EQ(rc, kVeskOk);

  // The pid is kept before Close reaps the child; asking for a pid that no longer exists must give
  // an empty name with kVeskOk, not an error.
  const pid_t gone = child.pid();
  child.Terminate();
  ASSERT_EQ(child.Wait(10000), WaitResult::kSignaled);
  child.Close();  // reaped
  EXPECT_EQ(Name(&bridge_, gone, &rc), u"");
  EXPECT_EQ(rc, kVeskOk);
}

TEST_F(Bridge64Test, LongExecutableNameIsCutTo63) {
  platform::testing::TempDir dir;
  std::string own_folder;
  ASSERT_EQ(platform::OwnProgramFolder(&own_folder), kVeskOk);
  const std::string long_name(70, 'n');
  std::filesystem::copy_file(own_folder + "/" + kChild, dir.Sub(long_name));
  Process child;
  ASSERT_EQ(Process::StartFrom(dir.path(), long_name, {"sleep", "60000"}, false, &child), kVeskOk);
  ASSERT_EQ(bridge_.Init(true, FastSettings()), kVeskOk);
  ResultCode rc;
  // The default 64-unit buffer takes exactly 63 units plus the NUL, so only the first 63 of the 70
  // 'n' bytes are expected.
  EXPECT_EQ(Name(&bridge_, child.pid(), &rc), Wide(long_name.substr(0, 63)));
  EXPECT_EQ(rc, kVeskOk);
  child.Terminate();
  child.Wait(10000);
}

TEST_F(Bridge64Test, KilledCompanionIsRestartedByTheNextRequest) {
  ASSERT_EQ(bridge_.Init(true, FastSettings()), kVeskOk);
  ResultCode rc;
  Name(&bridge_, getpid(), &rc);
  ASSERT_EQ(rc, kVeskOk);
  // Known only after a request has gone through the companion; a positive pid means one is
  // running.
  const pid_t first = bridge_.companion_pid();
  ASSERT_GT(first, 0);
  // SIGKILL gives the companion no chance to end cleanly, so the bridge meets a dead companion on
  // its next request.
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // Until it has ended, a companion that is not ready counts as starting.
  ASSERT_TRUE(WaitUntil([first] { return !CompanionReady() && Ended(first); }));

  std::string own;
  ASSERT_EQ(platform::ExecutableBaseName(getpid(), &own), kVeskOk);
  EXPECT_EQ(Name(&bridge_, getpid(), &rc), Wide(own));
  EXPECT_EQ(rc, kVeskOk);
  // A new pid shows that the request started a fresh companion rather than reusing the dead one.
  EXPECT_NE(bridge_.companion_pid(), first);
}

TEST_F(Bridge64Test, SecondCompanionExitsAndTheFirstServesOn) {
  ASSERT_EQ(bridge_.Init(true, FastSettings()), kVeskOk);
  const pid_t first = bridge_.companion_pid();
  Process second;
  ASSERT_EQ(Process::Start(platform::kBridge64ProgramName, {"-VeskClientCall"}, false, &second),
            kVeskOk);
  // kSignaled is the outcome of the wait, i.e. the process ended; the exit status 0 checked next
  // shows it ended normally, not by a signal.
  ASSERT_EQ(second.Wait(10000), WaitResult::kSignaled);
  EXPECT_EQ(second.exit_status(), 0);
  ResultCode rc;
  EXPECT_EQ(Name(&bridge_, second.pid(), &rc), u"");  // ended: no name
  EXPECT_EQ(rc, kVeskOk);
  // The first companion still answers and the bridge still points at it, so the second one changed
  // nothing.
  EXPECT_EQ(Name(&bridge_, first, &rc), Wide(platform::kBridge64ProgramName));
  EXPECT_EQ(bridge_.companion_pid(), first);
}

TEST_F(Bridge64Test, ExitEventEndsTheCompanionAndSetsTheReturnEventOnce) {
  platform::NamedChannel channel;
  // The test creates the channel itself, as a client would, so that a companion started by hand
  // finds it.
  ASSERT_EQ(platform::NamedChannel::Create(platform::Bridge64ChannelNames(),
                                           platform::kBridge64MappingSize, &channel),
            kVeskOk);
  Process companion;
  ASSERT_EQ(Process::Start(platform::kBridge64ProgramName, {"-VeskClientCall"}, false, &companion),
            kVeskOk);
  ASSERT_TRUE(WaitUntil(CompanionReady));
  platform::NamedEvent exit_event;
  // The exit event may appear after the readiness object, so opening it is retried.
  ASSERT_TRUE(WaitUntil([&] {
    return platform::NamedEvent::Open(platform::kBridge64ExitEventName, &exit_event) == kVeskOk;
  }));
  ASSERT_TRUE(exit_event.Set());
  ASSERT_EQ(companion.Wait(10000), WaitResult::kSignaled);
  EXPECT_EQ(companion.exit_status(), 0);
  EXPECT_FALSE(CompanionReady());
  // Two zero-length waits: the first finds the event set, the second times out, which shows the
  // companion set it once and the first wait used that up.
  EXPECT_EQ(channel.return_event().Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(channel.return_event().Wait(0), WaitResult::kTimeout);
}

TEST_F(Bridge64Test, CompanionWaitingForTheChannelEndsOnItsExitEvent) {
  // No client has made the channel: the companion keeps trying to open it.
  Process companion;
  ASSERT_EQ(Process::Start(platform::kBridge64ProgramName, {"-VeskClientCall"}, false, &companion),
            kVeskOk);
  ASSERT_TRUE(WaitUntil(CompanionReady));
  platform::NamedEvent exit_event;
  ASSERT_TRUE(WaitUntil([&] {
    return platform::NamedEvent::Open(platform::kBridge64ExitEventName, &exit_event) == kVeskOk;
  }));
  ASSERT_TRUE(exit_event.Set());
  ASSERT_EQ(companion.Wait(10000), WaitResult::kSignaled);
  EXPECT_EQ(companion.exit_status(), 0);
  EXPECT_FALSE(CompanionReady());
}

TEST_F(Bridge64Test, ExitStopsTheCompanionAndLaterRequestsFail) {
  ASSERT_EQ(bridge_.Init(true, FastSettings()), kVeskOk);
  ASSERT_TRUE(CompanionReady());
  Process companion;
  // A handle is taken before Exit so that the companion's end can still be waited on after the
  // bridge lets go of it.
  ASSERT_EQ(Process::Open(bridge_.companion_pid(), &companion), kVeskOk);
  bridge_.Exit();
  EXPECT_FALSE(bridge_.bridged());
  EXPECT_FALSE(CompanionReady());
  EXPECT_EQ(companion.Wait(10000), WaitResult::kSignaled);
  ResultCode rc;
  EXPECT_EQ(Name(&bridge_, getpid(), &rc), u"");
  EXPECT_EQ(rc, kVeskError);
}

TEST_F(Bridge64Test, CompanionThatEndsAtOnceOrNeverGetsReadyFailsInBound) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {{"ends at once", {"exit", "0"}}, {"never ready", {"sleep", "60000"}}};
  for (const Case& c : cases) {
    Bridge64 bridge;
    Bridge64Settings s = FastSettings();
    s.program_name = kChild;
    s.args = c.args;
    s.ready_limit_ms = 300;
    const auto start = SteadyClock::now();
    // Init succeeds even with a broken companion; the failure shows only on the first request,
    // which must end within the 300 ms ready limit plus overhead, checked against 5 s.
    ASSERT_EQ(bridge.Init(true, s), kVeskOk) << c.what;
    ResultCode rc;
    Name(&bridge, getpid(), &rc);
    EXPECT_EQ(rc, kVeskError) << c.what;
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5)) << c.what;
    // A companion that never got ready was terminated, not left behind.
    EXPECT_EQ(bridge.companion_pid(), -1) << c.what;
  }
}

// A companion played by a thread of this test: it holds the readiness object
// and answers each request with `answer(view, size, request_number)`.
class FakeCompanion {
 public:
  using Answer = std::function<void(uint8_t* view, size_t size, int number)>;

  explicit FakeCompanion(Answer answer) : answer_(std::move(answer)) {
    // Holding the readiness object makes the bridge count a companion as ready, so it starts none
    // of its own.
    EXPECT_EQ(platform::ReadinessObject::Acquire(platform::kBridge64ReadyName, &ready_), kVeskOk);
  }
  ~FakeCompanion() {
    // stop_ is set before the call event is woken, so the woken thread returns instead of
    // answering a request that does not exist; without a Run there is no thread to wake.
    stop_ = true;
    if (thread_.joinable()) {
      channel_.call_event().Set();
      thread_.join();
    }
  }
  // After the client created the channel.
  void Run() {
    // Must come after the bridge's Init, because only the client creates the channel; a fake run
    // earlier fails here.
    ASSERT_EQ(platform::NamedChannel::Open(platform::Bridge64ChannelNames(),
                                           platform::kBridge64MappingSize, &channel_),
              kVeskOk);
    thread_ = std::thread([this] {
      for (int number = 0;; ++number) {
        // Each pass serves one call: `number` counts the calls served from 0, and the answer is
        // written under the channel mutex before the return event is set.
        if (channel_.call_event().Wait(platform::kWaitInfinite) != WaitResult::kSignaled) return;
        if (stop_) return;
        ASSERT_EQ(channel_.mutex().Wait(platform::kWaitInfinite), WaitResult::kSignaled);
        answer_(channel_.view(), channel_.size(), number);
        channel_.mutex().Release();
        channel_.return_event().Set();
      }
    });
  }

 private:
  Answer answer_;
  platform::ReadinessObject ready_;
  platform::NamedChannel channel_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Layout written: kFrameHeaderSize length digits, an 8-byte little-endian op, then UTF-16LE name
// units. A valid answer claims 136 = 8 + 64 × 2 bytes, i.e. the op plus 64 units.
void WriteAnswer(uint8_t* view, size_t size, const char* digits, int64_t op,
                 const std::u16string& name, bool nul) {
  std::memcpy(view, digits, platform::kFrameHeaderSize);
  uint8_t* payload = view + platform::kFrameHeaderSize;
  platform::StoreLe64(payload, static_cast<uint64_t>(op));
  // Fills the whole rest of the mapping before the name is written over it; with nul false no zero
  // unit follows the name, so there is no terminator anywhere in the 64 units.
  std::memset(payload + 8, nul ? 0 : 'x', size - platform::kFrameHeaderSize - 8);
  for (size_t i = 0; i < name.size(); ++i) {
    payload[8 + 2 * i] = static_cast<uint8_t>(name[i]);
    payload[9 + 2 * i] = static_cast<uint8_t>(name[i] >> 8);
  }
}

TEST_F(Bridge64Test, HostileAnswersAreRefused) {
  struct Case {
    const char* what;
    const char* digits;
    int64_t op;
    bool nul;
  };
  // Only "0000000136" with op 1 and a NUL is well formed; each case breaks exactly one of digits,
  // length (2047, 135, 0), op or terminator.
  const Case cases[] = {
      {"bad digits", "00000001x6", 1, true}, {"2047 claimed", "0000002047", 1, true},
      {"length 135", "0000000135", 1, true}, {"length 0", "0000000000", 1, true},
      {"op 2", "0000000136", 2, true},       {"no NUL in 64 units", "0000000136", 1, false},
  };
  for (const Case& c : cases) {
    // A fresh fake and bridge for each case; the bridge, declared later, is destroyed before the
    // fake.
    FakeCompanion fake([&](uint8_t* view, size_t size, int) {
      WriteAnswer(view, size, c.digits, c.op, u"hostile", c.nul);
    });
    Bridge64 bridge;
    Bridge64Settings s = FastSettings();
    s.program_name = "no_such_companion";  // the fake is ready: nothing is started
    ASSERT_EQ(bridge.Init(true, s), kVeskOk);
    fake.Run();
    ResultCode rc;
    EXPECT_EQ(Name(&bridge, getpid(), &rc), u"") << c.what;
    EXPECT_EQ(rc, kVeskError) << c.what;
    bridge.Exit();
  }
}

TEST_F(Bridge64Test, LateAnswerNeverPairsWithTheNextRequest) {
  std::atomic<bool> release_late{false};
  std::atomic<bool> late_written{false};
  FakeCompanion fake([&](uint8_t* view, size_t size, int number) {
    // Request 0 blocks in the fake, so the client's 200 ms answer limit runs out and the bridge
    // gives up on it.
    if (number == 0) {
      // Answers the first request only after the client gave up on it.
      while (!release_late) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      WriteAnswer(view, size, "0000000136", 1, u"late", true);
      late_written = true;
    } else {
      WriteAnswer(view, size, "0000000136", 1, u"second", true);
    }
  });
  Bridge64 bridge;
  Bridge64Settings s = FastSettings();
  s.program_name = "no_such_companion";
  s.answer_ms = 200;
  ASSERT_EQ(bridge.Init(true, s), kVeskOk);
  fake.Run();
  ResultCode rc;
  Name(&bridge, getpid(), &rc);
  EXPECT_EQ(rc, kVeskError);
  release_late = true;
  // The late answer is in the mapping and the return event is set before the
  // next request begins.
  ASSERT_TRUE(WaitUntil([&] { return late_written.load(); }));
  // The mapping still holds "late" and the return event is still set from request 0, so getting
  // "second" shows the bridge does not take that leftover answer for this request.
  EXPECT_EQ(Name(&bridge, getpid(), &rc), u"second");
  EXPECT_EQ(rc, kVeskOk);
  bridge.Exit();
}

TEST_F(Bridge64Test, ProcessBridgeIsOffUnlessAskedFor) {
  {
    // VESK_BRIDGE64 is switched off only inside this block; the bridge must then stay off and
    // refuse requests with kVeskError.
    platform::testing::ScopedEnv off("VESK_BRIDGE64", nullptr);
    ASSERT_EQ(InitBridge64(FastSettings()), kVeskOk);
    EXPECT_FALSE(Bridge64Active());
    EXPECT_FALSE(CompanionReady());
    char16_t buffer[8];
    EXPECT_EQ(GetProcessPathX64(getpid(), buffer, 8), kVeskError);
    ExitBridge64();
  }
  platform::testing::ScopedEnv on("VESK_BRIDGE64", "1");
  ASSERT_EQ(InitBridge64(FastSettings()), kVeskOk);
  EXPECT_TRUE(Bridge64Active());
  char16_t buffer[64];
  ASSERT_EQ(GetProcessPathX64(getpid(), buffer, 64), kVeskOk);
  std::string own;
  ASSERT_EQ(platform::ExecutableBaseName(getpid(), &own), kVeskOk);
  EXPECT_EQ(std::u16string(buffer), Wide(own));
  ExitBridge64();
  EXPECT_FALSE(Bridge64Active());
  EXPECT_FALSE(CompanionReady());
}

// The module makes the bridge the rules' source of names: with the bridge
// gone under it, a lookup has no answer; once the module stops, /proc answers.
TEST_F(Bridge64Test, ModuleRoutesTheRulesNameLookupThroughTheCompanion) {
  platform::testing::ScopedEnv on("VESK_BRIDGE64", "1");
  std::string own;
  ASSERT_EQ(platform::ExecutableBaseName(getpid(), &own), kVeskOk);
  Bridge64Module module;
  ASSERT_TRUE(module.Start());
  EXPECT_EQ(GetProcessNameById(getpid()), Wide(own));
  // The process-wide bridge is torn down while the module is still started, so lookups still go
  // through it and now get no name.
  ExitBridge64();
  EXPECT_EQ(GetProcessNameById(getpid()), u"");
  module.Stop();
  // After Stop the lookup no longer goes through the bridge and names the process again.
  EXPECT_EQ(GetProcessNameById(getpid()), Wide(own));
}

}  // namespace
}  // namespace vesk::client
