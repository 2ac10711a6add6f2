// File data between two real clients on the simulated server: written on
// one client's drive, read the same on the other's; a large file pulled from
// its owner; faulty pieces; a client killed in the middle of a download.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/VeskCmd.pb.h"
#include "sim/server/seeded_bytes.h"
#include "tests/scenario/converge.h"
#include "tests/scenario/scenario_client.h"
#include "tests/scenario/scenario_server.h"
#include "tests/scenario/whole_file.h"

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
    // A file not there yet, or not open to readers yet, is looked at again.
    std::string bytes;
    bool opened = false;
    if (ReadWholeFile(path, &bytes, &opened)) {
      if (bytes == want) return ::testing::AssertionSuccess();
      last = std::to_string(bytes.size()) + " bytes";
    } else if (opened) {
      return ::testing::AssertionFailure()
             << "a read of " << path << " failed: " << std::strerror(errno);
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

// The words of a control answer after its first ("requested 7:0:10 ..." ->
// {"7:0:10", ...}).
std::vector<std::string> AnswerWords(const std::string& answer) {
  std::vector<std::string> words;
  std::istringstream in(answer);
  std::string word;
  in >> word;
  while (in >> word) words.push_back(word);
  return words;
}

// How many requests of `code` the client's current link sent.
size_t CountReceived(const ScenarioServer& server, const std::string& client, int code) {
  const std::vector<std::string> codes = AnswerWords(server.Control("received " + client, 5000));
  return static_cast<size_t>(std::count(codes.begin(), codes.end(), std::to_string(code)));
}

// Polls until `done` holds (at most kLimit).
template <typename Done>
bool Eventually(const ScenarioServer& server, Done done) {
  const auto give_up = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    server.Control("quiet 50", 5000);
  }
  return true;
}

TEST_F(TransferScenarioTest, AClientKilledInTheMiddleOfADownloadFinishesAfterItsRestart) {
  constexpr int64_t kSize = 2000000;  // eight blocks, the last one short
  constexpr int64_t kLost = 3 * 262144;
  // The first three pieces pushed to B are lost; the other five arrive.
  ASSERT_EQ(server_.Control("fault 1119 drop 3 b"), "ok");
  ASSERT_EQ(server_.Control("write demo part.bin " + std::to_string(kSize) + " 8"), "ok");
  std::vector<std::string> before;
  ASSERT_TRUE(Eventually(server_, [&] {
    before = AnswerWords(server_.Control("requested b", 5000));
    return !before.empty();
  }));
  const std::string diff_id = before[0].substr(0, before[0].find(':'));
  ASSERT_EQ(before[0], diff_id + ":0:" + std::to_string(kSize));
  // B answers a query only after the pieces pushed before it are written (its
  // work runs oldest first on one worker), so it is killed holding blocks 3-7.
  const size_t answers = CountReceived(server_, "b", MSG_PeerPostFileInfo);
  ASSERT_EQ(server_.Control("peer-query b " + diff_id + " 0"), "ok");
  ASSERT_TRUE(Eventually(
      server_, [&] { return CountReceived(server_, "b", MSG_PeerPostFileInfo) > answers; }));
  // Still the one request: B did not ask again (a stall), so blocks 0-2 are missing.
  ASSERT_EQ(AnswerWords(server_.Control("requested b", 5000)), before);
  // Every push to the old link answered (the query's last), so its answers
  // are final once B is gone.
  std::string old_link_acks;
  ASSERT_TRUE(Eventually(server_, [&] {
    old_link_acks = server_.Control("acks b", 5000);
    return old_link_acks.find(" " + std::to_string(MSG_PeerQueryFile) + ":") != std::string::npos;
  })) << old_link_acks;
  ASSERT_TRUE(b_.Kill());
  ASSERT_EQ(server_.Control("clear-faults"), "ok");

  // Started again, B finishes the download by itself (a complete download
  // tells the server what it now holds) ...
  ASSERT_TRUE(b_.Start());
  // Its new link (the old one lasts until the new client ends the GUI
  // program left behind): answers other than the old link's.
  ASSERT_TRUE(Eventually(server_, [&] {
    const std::string acks = server_.Control("acks b", 5000);
    return acks != old_link_acks && acks.rfind("acks 203:0 202:0", 0) == 0;
  })) << server_.Control("acks b");
  EXPECT_TRUE(Eventually(server_, [&] {
    return CountReceived(server_, "b", MSG_PeerPostFileInfo) > 0;
  })) << server_.Control("requested b");
  // ... asking only for the blocks it lacked.
  const std::vector<std::string> all = AnswerWords(server_.Control("requested b", 5000));
  ASSERT_GT(all.size(), before.size()) << server_.Control("requested b");
  for (size_t i = before.size(); i < all.size(); ++i) {
    SCOPED_TRACE(all[i]);
    int64_t id = 0, offset = -1, length = -1;
    char colon1 = 0, colon2 = 0;
    std::istringstream range(all[i]);
    range >> id >> colon1 >> offset >> colon2 >> length;
    ASSERT_TRUE(range && colon1 == ':' && colon2 == ':');
    if (std::to_string(id) != diff_id) continue;
    EXPECT_GE(offset, 0);
    EXPECT_LE(offset + length, kLost);
  }
  EXPECT_TRUE(ReadsEventually(Drive(b_) + "/part.bin", sim::SeededBytes(kSize, 8)));
  EXPECT_TRUE(ExpectConverged(server_, {&a_, &b_}, "demo", kLimit));
}

}  // namespace
}  // namespace vesk::scenario
