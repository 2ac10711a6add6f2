// End-to-end scenarios with a client's link cut: edits made while cut off
// that reach the server and the other drive once the client is back, and
// one file edited on both drives while one of them cannot reach the server.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/e2e_fixture.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

// The files and folders under a drive root with their bytes. A read that
// fails is made again (bounded): a file read on access may have its fetched
// content put in place under the reader, which then meets ESTALE.
std::map<std::string, std::string> ReadDriveTree(const std::string& root) {
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    try {
      return ReadTreeBytes(root);
    } catch (const std::exception& e) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << root << ": " << e.what();
        return {};
      }
    }
    std::this_thread::sleep_for(100ms);
  }
}

// One number the server's database answers `query` with; -1 while the
// server is writing (the caller asks again).
int64_t ServerNumber(const std::string& database, const std::string& query) {
  try {
    SQLite::Database db(database, SQLite::OPEN_READONLY);
    db.setBusyTimeout(1000);
    SQLite::Statement q(db, query);
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
  } catch (const std::exception&) {
    return -1;
  }
}

// B opens the file for writing while linked (it takes the server's lock),
// then its link is cut: the server frees B's lock, B writes and closes, A
// edits the file and its edit reaches the server. Once B is back, its edit
// meets the newer version: B's content goes to a time-stamped copy beside
// the file, which takes A's content; both reach both drives.
TEST_F(E2eTest, OneFileEditedOnBothDrivesKeepsBothContents) {
  const std::string on_a = "edited on a";
  const std::string on_b = "edited on drive b";
  WriteFile(Drive(*a_) + "/shared.txt", "first");
  ASSERT_TRUE(Converged());

  // B shows A's content as its blocks arrive; the copy is made B's own
  // after that, under a hold of the file that the open may meet.
  const std::string b_path = Drive(*b_) + "/shared.txt";
  const int fd = OpenDriveFile(b_path, O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << b_path << ": " << std::strerror(errno);
  Control("fault * drop b");
  const bool written = write(fd, on_b.data(), on_b.size()) == static_cast<ssize_t>(on_b.size());
  const int write_errno = errno;
  ASSERT_EQ(close(fd), 0) << std::strerror(errno);
  ASSERT_TRUE(written) << std::strerror(write_errno);

  // B's next request ends its link, and with it B's lock.
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  while (ServerNumber(server_.database(), "SELECT COUNT(*) FROM locks") != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "B's lock was never freed";
    std::this_thread::sleep_for(100ms);
  }
  WriteFile(Drive(*a_) + "/shared.txt", on_a);
  const std::string complete_diffs =
      "SELECT COUNT(*) FROM diff_files WHERE complete = 1 AND master_id IN "
      "(SELECT id FROM items WHERE name = 'shared.txt')";
  while (ServerNumber(server_.database(), complete_diffs) < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "A's edit never reached the server";
    std::this_thread::sleep_for(100ms);
  }
  Control("clear-faults");
  ASSERT_TRUE(Converged());

  const std::regex copy_name(R"(shared-\d{4}-\d{2}\.\d{2}\.\d{2}\.\d{3}\.txt)");
  std::string copy_on_a;
  for (const scenario::ScenarioClient* client : {a_.get(), b_.get()}) {
    SCOPED_TRACE(client->name());
    const std::map<std::string, std::string> tree = ReadDriveTree(Drive(*client));
    ASSERT_EQ(tree.size(), 2u);
    ASSERT_EQ(tree.count("shared.txt"), 1u);
    EXPECT_EQ(tree.at("shared.txt"), on_a);
    auto copy = tree.begin();
    if (copy->first == "shared.txt") ++copy;
    EXPECT_TRUE(std::regex_match(copy->first, copy_name)) << copy->first;
    EXPECT_EQ(copy->second, on_b);
    if (copy_on_a.empty()) copy_on_a = copy->first;
    EXPECT_EQ(copy->first, copy_on_a) << "one copy, of one name, on both drives";
  }
}

// A's link is cut while a file is written and a folder made on it, then A is
// killed before its work could run and started again: what it did while cut
// off reaches the server and B.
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
  for (const scenario::ScenarioClient* client : {a_.get(), b_.get()}) {
    const std::map<std::string, std::string> tree = ReadDriveTree(Drive(*client));
    EXPECT_EQ(tree,
              (std::map<std::string, std::string>{{"docs", "/"},
                                                  {"docs/offline folder", "/"},
                                                  {"docs/offline.txt", "made while cut off"}}))
        << client->name();
  }
}

}  // namespace
}  // namespace vesk::e2e
