// End-to-end scenarios that do not pass reliably yet: built only with
// -DVESK_E2E_PENDING=ON. Edits on both drives at once, edits made while a
// link is cut. (The kill scenario is in e2e_kill_test.cc.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/server/seeded_bytes.h"
#include "tests/e2e/e2e_fixture.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(E2eTest, OneFileEditedOnBothDrivesKeepsBothContents) {
  WriteFile(Drive(*a_) + "/shared.txt", "first");
  ASSERT_TRUE(Converged());
  WriteFile(Drive(*a_) + "/shared.txt", "edited on a");
  WriteFile(Drive(*b_) + "/shared.txt", "edited on b");
  ASSERT_TRUE(Converged());
  // One keeps the name, the other is a copy beside it; both drives hold both.
  for (const scenario::ScenarioClient* client : {a_.get(), b_.get()}) {
    std::vector<std::string> contents;
    for (const auto& entry : fs::directory_iterator(Drive(*client))) {
      contents.push_back(ReadFile(entry.path().string()));
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"edited on a", "edited on b"}))
        << client->name();
  }
}

TEST_F(E2eTest, EditsMadeWhileALinkIsCutArriveAfterward) {
  fs::create_directories(Drive(*a_) + "/docs");
  ASSERT_TRUE(Converged());
  Control("fault * drop a");
  WriteFile(Drive(*a_) + "/docs/offline.txt", "made while cut off");
  fs::create_directories(Drive(*a_) + "/docs/offline folder");
  ASSERT_TRUE(a_->Restart());
  Control("clear-faults");
  ASSERT_TRUE(AwaitMounted(*a_));
  ASSERT_TRUE(Converged());
}

}  // namespace
}  // namespace vesk::e2e
