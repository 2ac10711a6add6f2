// End-to-end: names the drive keeps for itself never hide a server item. A
// server item named like the files the driver hides while they are deleted
// open is shown on both drives, listing its folder leaves it in place, and a
// user can delete it like any other file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "sim/server/seeded_bytes.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/scenario/converge.h"
#include "tests/scenario/whole_file.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

bool AwaitContent(const std::string& path, const std::string& bytes) {
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  std::string read;
  while (std::chrono::steady_clock::now() < give_up) {
    if (scenario::ReadWholeFile(path, &read) && read == bytes) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool OnServer(const std::string& database, const std::string& name) {
  scenario::Tree tree;
  int letter = 0;
  std::string error;
  return scenario::ReadServerTree(database, kGroup, &tree, &letter, &error) &&
         tree.count(name) != 0;
}

TEST_F(E2eTest, AServerItemNamedLikeTheDriversHiddenFilesIsShownAndKept) {
  const std::string name = ".vesk-deleted-5";
  const std::string bytes = sim::SeededBytes(3000, 17);
  Control("write demo " + name + " 3000 17");
  for (const auto* client : {a_.get(), b_.get()}) {
    SCOPED_TRACE(client->name());
    EXPECT_TRUE(AwaitContent(Drive(*client) + "/" + name, bytes));
    // A listing of the folder once took such an item for a leftover of the
    // driver's and deleted it.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ReadTreeBytes(Drive(*client)).count(name), 1u) << "listing " << i;
    }
  }
  ASSERT_TRUE(Converged());
  EXPECT_TRUE(OnServer(server_.database(), name)) << "the server lost " << name;
  EXPECT_EQ(ReadTreeBytes(Drive(*b_)).count(name), 1u);

  // A user's delete of it is an ordinary delete.
  std::error_code ec;
  EXPECT_TRUE(fs::remove(Drive(*a_) + "/" + name, ec)) << ec.message();
  ASSERT_TRUE(Converged());
  EXPECT_FALSE(OnServer(server_.database(), name));
}

}  // namespace
}  // namespace vesk::e2e
