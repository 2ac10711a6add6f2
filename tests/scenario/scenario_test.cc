// The scenario runner itself: real VeskClient processes on one simulated
// server, and the convergence check on folders standing in for drives.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "sim/server/seeded_bytes.h"
#include "sim/server/unix_socket.h"
#include "tests/scenario/converge.h"
#include "tests/scenario/scenario_client.h"
#include "tests/scenario/scenario_server.h"

namespace vesk::scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Asks `line` until the answer is `want`, letting the server settle between
// looks; the last answer.
std::string AwaitAnswer(const ScenarioServer& server, const std::string& line,
                        const std::string& want) {
  // One sixty-second limit covers all the asks, and each ask itself waits up to five seconds.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::string answer;
  while ((answer = server.Control(line, 5000)) != want &&
         std::chrono::steady_clock::now() < give_up) {
    // The answer to this line is not looked at.
    server.Control("quiet 50", 5000);
  }
  return answer;
}

TEST(ScenarioTest, ClientsLinkDieAndComeBack) {
  ScenarioServer server;
  ASSERT_TRUE(server.Start());
  ScenarioClient one(server, "one");
  ScenarioClient two(server, "two");
  ASSERT_TRUE(one.Start());
  ASSERT_TRUE(two.Start());
  // Each client answered its user information and its mount.
  EXPECT_EQ(AwaitAnswer(server, "acks one", "acks 203:0 202:0"), "acks 203:0 202:0");
  EXPECT_EQ(AwaitAnswer(server, "acks two", "acks 203:0 202:0"), "acks 203:0 202:0");
  // Asked only once, with no retry, because both clients have already answered above.
  EXPECT_EQ(server.Control("clients"), "clients 2 one two");

  // Kill goes through KillWithDrives, so the client's own FUSE drives cannot keep it alive.
  ASSERT_TRUE(one.Kill());
  // The server drops the killed link in its own time, hence the wait.
  EXPECT_EQ(AwaitAnswer(server, "clients", "clients 1 two"), "clients 1 two");
  // The other goes on: it still answers what the server sends it.
  ASSERT_EQ(server.Control("refresh two"), "ok");
  // The refresh adds one more answered code, 199, to the two answers from the start.
  EXPECT_EQ(AwaitAnswer(server, "acks two", "acks 203:0 202:0 199:0"), "acks 203:0 202:0 199:0");

  // Started again on the same home, it is mounted again.
  ASSERT_TRUE(one.Start());
  EXPECT_EQ(AwaitAnswer(server, "acks one", "acks 203:0 202:0"), "acks 203:0 202:0");
  EXPECT_EQ(server.Control("clients"), "clients 2 one two");
  // The folder made for the drive's containers at the first start is found.
  EXPECT_EQ(std::distance(fs::directory_iterator(one.home() + "/.local/share/Vesk"),
                          fs::directory_iterator()),
            1);

  // SIGTERM is the clean end, so the status is 0, unlike the 137 that SIGKILL gives.
  ASSERT_TRUE(two.Terminate());
  EXPECT_EQ(two.exit_status(), 0);
  EXPECT_EQ(AwaitAnswer(server, "clients", "clients 1 one"), "clients 1 one");
}

// No ScenarioServer here: with VESK_SIM_SERVER=inprocess the server runs inside the client, and
// its control socket sits under the client's home.
TEST(ScenarioTest, ClientAloneGetsTheInProcessDemoServer) {
  char pattern[] = "/tmp/vesk-scenario-inprocess-XXXXXX";
  const std::string root = mkdtemp(pattern);
  // No drives folder is made, and VESK_DRIVE_ROOT is left unset.
  for (const char* sub : {"/home", "/ipc", "/run"}) mkdir((root + sub).c_str(), 0700);
  std::map<std::string, std::string> env = BaseEnvironment();
  env["HOME"] = root + "/home";
  env["VESK_IPC_DIR"] = root + "/ipc";
  env["XDG_RUNTIME_DIR"] = root + "/run";
  env["VESK_DUMP_DIR"] = root;
  env["VESK_SIM_SERVER"] = "inprocess";
  ScenarioProcess client;
  ASSERT_TRUE(client.Start("VeskClient", {}, env));
  const std::string control = root + "/home/.local/share/VeskSim/control.sock";
  // The server starts with the GUI program: its socket appears then.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::string acks;
  // Each ask waits one second, because the socket may not exist yet; the loop ends on the right
  // answer or after sixty seconds.
  while ((acks = sim::ControlRequest(control, "acks pc", 1000)) != "acks 203:0 202:0" &&
         std::chrono::steady_clock::now() < give_up) {
    sim::ControlRequest(control, "quiet 50", 1000);
  }
  EXPECT_EQ(acks, "acks 203:0 202:0");
  // The in-process server lists its one client as pc.
  EXPECT_EQ(sim::ControlRequest(control, "clients", 30000), "clients 1 pc");
  EXPECT_TRUE(client.Signal(SIGTERM, 30000));
  EXPECT_EQ(client.exit_status(), 0);
  std::error_code ignored;
  // Errors are ignored, so cleanup never fails the test.
  fs::remove_all(root, ignored);
}

// Each test gets a fresh server whose demo tree holds docs, docs/a.txt, b.bin and an empty file,
// plus a folder beside the server's state that is made to match that tree.
class ConvergeTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    // Each write line gives a path, a size and a seed, which the folder side repeats with
    // SeededBytes, e.g. 1000 bytes of seed 3 for docs/a.txt.
    for (const char* line : {"mkdir demo docs", "write demo docs/a.txt 1000 3",
                             "write demo b.bin 300000 4", "write demo empty 0 1"}) {
      ASSERT_EQ(server_.Control(line), "ok") << line;
    }
    folder_ = server_.dir() + "/drive";
    MakeEqualFolder();
  }
  // The folder as the server's tree says it should be.
  void MakeEqualFolder() {
    // Wipes the folder first, so the change made by an earlier case, such as a file standing where
    // docs was, is gone.
    fs::remove_all(folder_);
    fs::create_directories(folder_ + "/docs");
    Write("docs/a.txt", sim::SeededBytes(1000, 3));
    Write("b.bin", sim::SeededBytes(300000, 4));
    Write("empty", "");
  }
  void Write(const std::string& path, const std::string& bytes) {
    // trunc drops any longer earlier content, and an empty string leaves a zero-byte file.
    std::ofstream(folder_ + "/" + path, std::ios::binary | std::ios::trunc) << bytes;
  }
  ::testing::AssertionResult Converged(std::chrono::milliseconds limit = 200ms) {
    // Compares the demo tree in the server's database with this one folder, allowing up to 200 ms
    // by default.
    return ExpectFoldersConverged(server_.database(), "demo", {folder_}, limit);
  }

  ScenarioServer server_;
  std::string folder_;
};

TEST_F(ConvergeTest, DifferencesAreNamedByPath) {
  EXPECT_TRUE(Converged());
  const struct {
    const char* what;
    std::function<void(ConvergeTest*)> change;
    const char* named;
  } cases[] = {
      {"one byte off",
       [](ConvergeTest* t) {
         // The size stays the same and only the last byte is flipped, so only the digest can tell
         // the two apart.
         std::string bytes = sim::SeededBytes(300000, 4);
         bytes[299999] ^= 1;
         t->Write("b.bin", bytes);
       },
       "digest b.bin"},
      {"shorter", [](ConvergeTest* t) { t->Write("docs/a.txt", "short"); },
       "size docs/a.txt 5 (server 1000)"},
      {"missing", [](ConvergeTest* t) { fs::remove(t->folder_ + "/empty"); }, "missing empty"},
      {"extra", [](ConvergeTest* t) { t->Write("docs/junk", "x"); }, "extra docs/junk"},
      {"a file where a folder belongs",
       [](ConvergeTest* t) {
         // docs becomes an empty file: the path exists on both sides, but with a different type.
         fs::remove_all(t->folder_ + "/docs");
         t->Write("docs", "");
       },
       "type docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a matching folder that is checked first, so a failure belongs to its
    // change alone.
    MakeEqualFolder();
    ASSERT_TRUE(Converged());
    c.change(this);
    const ::testing::AssertionResult result = Converged();
    EXPECT_FALSE(result);
    // The message must name the path, e.g. "size docs/a.txt 5 (server 1000)" for the five-byte
    // write.
    EXPECT_NE(std::string(result.message()).find(c.named), std::string::npos) << result.message();
  }
}

TEST_F(ConvergeTest, WaitsForTheServerToChange) {
  // The server now holds 10 bytes of seed 8 while the folder still holds 1000 bytes of seed 3, so
  // the check fails within its limit.
  ASSERT_EQ(server_.Control("write demo docs/a.txt 10 8"), "ok");
  EXPECT_FALSE(Converged());
  Write("docs/a.txt", sim::SeededBytes(10, 8));
  EXPECT_TRUE(Converged());
  // A rename on both sides keeps them equal, because only the path moves and the contents stay the
  // same.
  ASSERT_EQ(server_.Control("rename demo b.bin docs/c.bin"), "ok");
  fs::rename(folder_ + "/b.bin", folder_ + "/docs/c.bin");
  EXPECT_TRUE(Converged());
}

}  // namespace
}  // namespace vesk::scenario
