// End-to-end scenarios that need no file contents to move: the namespace
// (folders, renames, moves, names of every script, empty files) between two
// drives, names a server must never get onto a drive, and the server's
// sudden death. Deletes of folder trees and contents moving between drives
// are in e2e_contents_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Waits until `path` exists (or, with `gone`, no longer does).
::testing::AssertionResult AwaitPath(const std::string& path, bool gone = false) {
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  std::error_code ec;
  while (fs::exists(path, ec) == gone) {
    if (std::chrono::steady_clock::now() > give_up) {
      return ::testing::AssertionFailure() << path << (gone ? " never went" : " never came");
    }
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionSuccess();
}

TEST_F(E2eTest, FoldersRenamesMovesAndDeletesReachTheOtherDrive) {
  const std::string a = Drive(*a_);
  const std::string b = Drive(*b_);
  fs::create_directories(a + "/docs/2026/q1");
  fs::create_directories(a + "/music");
  ASSERT_TRUE(Converged());
  fs::rename(a + "/docs", a + "/papers");                // rename
  fs::rename(a + "/papers/2026", a + "/music/2026");     // move with its subtree
  fs::rename(a + "/music/2026/q1", a + "/music/2026/Q1");  // only the case changes
  ASSERT_TRUE(Converged());
  // And back from the other drive.
  fs::rename(b + "/music", b + "/tunes");
  fs::create_directories(b + "/tunes/new");
  ASSERT_TRUE(Converged());
  EXPECT_TRUE(fs::is_directory(a + "/tunes/2026/Q1"));
}

TEST_F(E2eTest, NamesOfEveryScriptAndEmptyFiles) {
  const std::string a = Drive(*a_);
  const std::string b = Drive(*b_);
  for (const char* name : {"Grüße", "日本語 フォルダ", "emoji 😀 𝄞", "ñandú.año"}) {
    fs::create_directories(a + "/" + name);
  }
  std::ofstream(a + "/Grüße/leer.txt").close();
  std::ofstream(a + "/empty").close();
  fs::create_directories(b + "/von B ✓");
  ASSERT_TRUE(Converged());
  EXPECT_EQ(fs::file_size(b + "/Grüße/leer.txt"), 0u);
  EXPECT_TRUE(fs::is_directory(a + "/von B ✓"));
}

TEST_F(E2eTest, AnotherDevicesFolderChangesReachBothDrives) {
  Control("mkdir demo shared");
  Control("mkdir demo shared/inner");
  Control("mkdir demo other");
  ASSERT_TRUE(Converged());
  Control("rename demo shared/inner other/inner");
  Control("rename demo shared common");
  ASSERT_TRUE(Converged());
  EXPECT_TRUE(fs::is_directory(Drive(*b_) + "/other/inner"));
}

TEST_F(E2eTest, NamesNoDriveMayHoldAreRefusedAndTheClientsGoOn) {
  const std::string hostile[] = {"..",  ".", "a/b", "a\\b", std::string("x\0y", 3),
                                 std::string(300, 'n'), "fine/../../escape"};
  Control("mkdir demo files");
  for (const std::string& name : hostile) {
    SCOPED_TRACE(Hex(name));
    Control("mkdir demo hex:" + Hex(name));
    Control("write demo files/hex:" + Hex(name) + " 0 1");
  }
  Control("mkdir demo after");
  ASSERT_TRUE(AwaitPath(Drive(*a_) + "/after"));
  ASSERT_TRUE(AwaitPath(Drive(*b_) + "/after"));
  EXPECT_TRUE(a_->running());
  EXPECT_TRUE(b_->running());
  for (const scenario::ScenarioClient* client : {a_.get(), b_.get()}) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Drive(*client))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"after", "files"})) << client->name();
    EXPECT_TRUE(fs::is_empty(Drive(*client) + "/files")) << client->name();
    // Nothing landed beside the drive either.
    EXPECT_FALSE(fs::exists(client->drive_root() + "/escape"));
    EXPECT_FALSE(fs::exists(client->home() + "/escape"));
  }
  // Gone from the server, the trees agree again.
  for (const std::string& name : hostile) {
    Control("delete demo hex:" + Hex(name));
    Control("delete demo files/hex:" + Hex(name));
  }
}

TEST_F(E2eTest, TheServerKilledAndRestartedLosesNothing) {
  const std::string a = Drive(*a_);
  fs::create_directories(a + "/before/inner");
  ASSERT_TRUE(Converged());
  ASSERT_TRUE(server_.Restart());
  fs::create_directories(a + "/after/deeper");
  fs::create_directories(Drive(*b_) + "/from b");
  ASSERT_TRUE(Converged());
}

}  // namespace
}  // namespace vesk::e2e
