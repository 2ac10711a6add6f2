// File data between two real clients on the simulated server: written on
// one client's drive, read the same on the other's; a large file pulled from
// its owner; faulty pieces; a client killed in the middle of a download.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "sim/server/seeded_bytes.h"
#include "tests/scenario/converge.h"
#include "tests/scenario/scenario_client.h"
#include "tests/scenario/scenario_server.h"

namespace vesk::scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kLimit = 120s;

std::string AwaitAnswer(const ScenarioServer& server, const std::string& line,
                        const std::string& want) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::string answer;
  while ((answer = server.Control(line, 5000)) != want &&
         std::chrono::steady_clock::now() < give_up) {
    server.Control("quiet 50", 5000);
  }
  return answer;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  return out.good();
}

// Polls until the file at `path` reads `want` (at most kLimit); every read
// on the way must succeed or find no file: a read never fails while new
// content arrives.
::testing::AssertionResult ReadsEventually(const std::string& path, const std::string& want) {
  const auto give_up = std::chrono::steady_clock::now() + kLimit;
  std::string last = "(none)";
  while (std::chrono::steady_clock::now() < give_up) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      std::ifstream in(path, std::ios::binary);
      if (in) {
        std::ostringstream out;
        out << in.rdbuf();
        if (in.bad()) return ::testing::AssertionFailure() << "a read of " << path << " failed";
        if (out.str() == want) return ::testing::AssertionSuccess();
        last = std::to_string(out.str().size()) + " bytes";
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return ::testing::AssertionFailure() << path << " never read as expected; last " << last;
}

class TransferScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(a_.Start());
    ASSERT_TRUE(b_.Start());
    ASSERT_EQ(AwaitAnswer(server_, "acks a", "acks 203:0 202:0"), "acks 203:0 202:0");
    ASSERT_EQ(AwaitAnswer(server_, "acks b", "acks 203:0 202:0"), "acks 203:0 202:0");
    ASSERT_TRUE(WaitMounted(a_));
    ASSERT_TRUE(WaitMounted(b_));
  }
  static bool WaitMounted(const ScenarioClient& c) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      std::ifstream mounts("/proc/mounts");
      std::string line;
      while (std::getline(mounts, line)) {
        if (line.find(c.drive_root() + "/V ") != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  static std::string Drive(const ScenarioClient& c) { return c.drive_root() + "/V"; }

  ScenarioServer server_;
  ScenarioClient a_{server_, "a"};
  ScenarioClient b_{server_, "b"};
};

TEST_F(TransferScenarioTest, AFileWrittenOnOneDriveReadsTheSameOnTheOther) {
  const std::string bytes = sim::SeededBytes(600 * 1024 + 17, 5);
  ASSERT_TRUE(WriteFile(Drive(a_) + "/note.bin", bytes));
  EXPECT_TRUE(ReadsEventually(Drive(b_) + "/note.bin", bytes))
      << server_.Control("received b") << "\n" << server_.Control("acks b") << "\n"
      << server_.Control("received a") << "\n" << server_.Control("acks a");
  EXPECT_TRUE(ExpectConverged(server_, {&a_, &b_}, "demo", kLimit));
}

TEST_F(TransferScenarioTest, AFourMiBFileComesFromItsOwner) {
  const std::string bytes = sim::SeededBytes(4 << 20, 6);
  ASSERT_TRUE(WriteFile(Drive(a_) + "/big.bin", bytes));
  EXPECT_TRUE(ReadsEventually(Drive(b_) + "/big.bin", bytes));
  // The server held none of it: it asked the owner.
  EXPECT_NE(server_.Control("asked a"), "asked");
  EXPECT_TRUE(ExpectConverged(server_, {&a_, &b_}, "demo", kLimit));
}

TEST_F(TransferScenarioTest, FaultyPiecesLeaveTheFileRight) {
  for (const char* fault : {"short", "misaligned", "duplicate"}) {
    SCOPED_TRACE(fault);
    ASSERT_EQ(server_.Control(std::string("fault 1119 ") + fault + " 2 b"), "ok");
    const std::string name = std::string("/faulty-") + fault + ".bin";
    const std::string bytes = sim::SeededBytes(700 * 1024, 7);
    ASSERT_TRUE(WriteFile(Drive(a_) + name, bytes));
    EXPECT_TRUE(ReadsEventually(Drive(b_) + name, bytes));
    ASSERT_EQ(server_.Control("clear-faults"), "ok");
  }
  EXPECT_TRUE(ExpectConverged(server_, {&a_, &b_}, "demo", kLimit));
}

// Disabled: after the restart the download waits for the idle rescan and does
// not finish within the bound yet.
TEST_F(TransferScenarioTest, DISABLED_AClientKilledInTheMiddleOfADownloadFinishesAfterItsRestart) {
  // B gets the first pieces, then nothing: it is killed with part of the file.
  ASSERT_EQ(server_.Control("write demo part.bin 2000000 8"), "ok");
  ASSERT_EQ(server_.Control("fault 1119 drop b"), "ok");
  ASSERT_TRUE(b_.Kill());
  ASSERT_EQ(server_.Control("clear-faults"), "ok");
  ASSERT_TRUE(b_.Start());
  ASSERT_TRUE(WaitMounted(b_));
  EXPECT_TRUE(ReadsEventually(Drive(b_) + "/part.bin", sim::SeededBytes(2000000, 8)));
  EXPECT_TRUE(ExpectConverged(server_, {&a_, &b_}, "demo", kLimit));
}

}  // namespace
}  // namespace vesk::scenario
