// End-to-end scenarios in which the server lies: a tree answer or a pushed
// tree whose length fields run past their bytes, a diff-file list whose
// sizes are not those of the data it serves, a piece whose data field runs
// past its message, and a folder moved into its own subtree. Each lie is
// refused with a debug line on the client it reached; both clients stay up
// and take the next sound change; the fixture's invariants hold after it
// (the canary beside the drives among them).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/server/seeded_bytes.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/scenario/whole_file.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ReadFile(const std::string& path) {
  std::string bytes;
  scenario::ReadWholeFile(path, &bytes);  // a failed read never equals the bytes awaited
  return bytes;
}

std::vector<std::string> TopNames(const std::string& drive) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(drive)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Waits until `path` exists.
::testing::AssertionResult AwaitPath(const std::string& path) {
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  std::error_code ec;
  while (!fs::exists(path, ec)) {
    if (std::chrono::steady_clock::now() > give_up) {
      return ::testing::AssertionFailure() << path << " never came";
    }
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionSuccess();
}

// Waits until `path` holds exactly `bytes`.
::testing::AssertionResult AwaitContent(const std::string& path, const std::string& bytes) {
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  std::error_code ec;
  while (fs::file_size(path, ec) != bytes.size() || ReadFile(path) != bytes) {
    if (std::chrono::steady_clock::now() > give_up) {
      return ::testing::AssertionFailure()
             << path << " never held its " << bytes.size() << " bytes (size "
             << fs::file_size(path, ec) << ")";
    }
    std::this_thread::sleep_for(100ms);
  }
  return ::testing::AssertionSuccess();
}

class HostileServerTest : public E2eTest {
 protected:
  // Waits until `client` has written `line` more often than `before` times;
  // `poke` (when given) runs once a second meanwhile.
  ::testing::AssertionResult AwaitDebugLine(const scenario::ScenarioClient& client,
                                            const std::string& line, size_t before,
                                            const std::function<void()>& poke = {}) {
    const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
    auto next_poke = std::chrono::steady_clock::now();
    while (Occurrences(client.CapturedStderr(), line) <= before) {
      const auto now = std::chrono::steady_clock::now();
      if (now > give_up) {
        return ::testing::AssertionFailure() << client.name() << " never wrote: " << line;
      }
      if (poke && now >= next_poke) {
        poke();
        next_poke = now + 1s;
      }
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionSuccess();
  }

  size_t Count(const scenario::ScenarioClient& client, const std::string& line) const {
    return Occurrences(client.CapturedStderr(), line);
  }

  // Both clients are up and take the next sound change, a folder `name`.
  void ExpectBothGoOn(const std::string& name) {
    EXPECT_TRUE(a_->running());
    EXPECT_TRUE(b_->running());
    Control("mkdir demo " + name);
    EXPECT_TRUE(AwaitPath(Drive(*a_) + "/" + name));
    EXPECT_TRUE(AwaitPath(Drive(*b_) + "/" + name));
  }
};

TEST_F(HostileServerTest, TreesWhoseLengthsLieAreRefused) {
  Control("mkdir demo kept");
  ASSERT_TRUE(Converged());
  const std::vector<std::string> before = TopNames(Drive(*a_));
  for (const std::string lie : {"overrun", "namepast", "hugelength"}) {
    SCOPED_TRACE(lie);
    // The answer to A's tree request: A asks at most once in 8 s, so it is
    // asked again until the answer has come.
    Control("fault 104 " + lie + " a");
    const std::string refused = "tree request refused";
    ASSERT_TRUE(AwaitDebugLine(*a_, refused, Count(*a_, refused),
                               [&] { server_.Control("refresh a"); }));
    // A tree pushed to B.
    const std::string dropped = "does not parse";
    const size_t dropped_before = Count(*b_, dropped);
    Control("push-tree b " + lie);
    ASSERT_TRUE(AwaitDebugLine(*b_, dropped, dropped_before));
    ExpectBothGoOn("after-" + lie);
  }
  Control("clear-faults");
  ASSERT_TRUE(Converged());
  std::vector<std::string> expected = before;
  for (const char* name : {"after-hugelength", "after-namepast", "after-overrun"}) {
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(TopNames(Drive(*a_)), expected);
  EXPECT_EQ(TopNames(Drive(*b_)), expected);
}

TEST_F(HostileServerTest, DiffFilesWhoseStatedSizesLieAreNotTaken) {
  constexpr int64_t kSize = 300000;  // a whole block and a tail
  const struct {
    const char* lie;
    int64_t stated;
    const char* refusal;  // the debug line of B that refuses it
  } cases[] = {
      // Two blocks more than the data: the tail piece stops short of them.
      {"longer", kSize + 2 * 262144, "a short piece at 262144"},
      // Half the data: the first block already runs past the stated size.
      {"shorter", kSize / 2, "runs past the size"},
      // 1 TiB: no diff inode of that size is made.
      {"huge", int64_t{1} << 40, "could not be made"},
  };
  uint64_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lie);
    const std::string name = std::string("lied-") + c.lie;
    const size_t before = Count(*b_, c.refusal);
    Control(std::string("fault 37 ") + c.lie + " b");
    Control("write demo " + name + " " + std::to_string(kSize) + " " + std::to_string(seed));
    // A is told the truth and takes the content; B refuses what it was told.
    EXPECT_TRUE(AwaitContent(Drive(*a_) + "/" + name, sim::SeededBytes(kSize, seed++)));
    ASSERT_TRUE(AwaitDebugLine(*b_, c.refusal, before));
    std::error_code ec;
    EXPECT_NE(fs::file_size(Drive(*b_) + "/" + name, ec), static_cast<uintmax_t>(c.stated));
    // The next sound version reaches B whole.
    Control("write demo " + name + " 5000 " + std::to_string(seed));
    EXPECT_TRUE(AwaitContent(Drive(*b_) + "/" + name, sim::SeededBytes(5000, seed++)));
    ExpectBothGoOn(std::string("after-") + c.lie);
  }
  ASSERT_TRUE(Converged());
}

TEST_F(HostileServerTest, APieceWhoseDataRunsPastItsMessageIsRefused) {
  const std::string dropped = "does not parse";
  const size_t before = Count(*b_, dropped);
  Control("fault 1119 overrun 1 b");
  Control("write demo piece 300000 4");
  ASSERT_TRUE(AwaitDebugLine(*b_, dropped, before));
  EXPECT_TRUE(AwaitContent(Drive(*b_) + "/piece", sim::SeededBytes(300000, 4)));
  ExpectBothGoOn("after");
  ASSERT_TRUE(Converged());
}

TEST_F(HostileServerTest, AServerMoveIntoItsOwnSubtreeIsRefused) {
  Control("mkdir demo outer");
  Control("mkdir demo outer/inner");
  ASSERT_TRUE(Converged());
  const std::string refused = "remote rename failed";
  const size_t a_before = Count(*a_, refused);
  const size_t b_before = Count(*b_, refused);
  // Told to both clients; the server's own tree stays as it was.
  Control("rename demo outer outer/inner/outer lie");
  ASSERT_TRUE(AwaitDebugLine(*a_, refused, a_before));
  ASSERT_TRUE(AwaitDebugLine(*b_, refused, b_before));
  ExpectBothGoOn("after");
  ASSERT_TRUE(Converged());
  for (const scenario::ScenarioClient* client : {a_.get(), b_.get()}) {
    EXPECT_TRUE(fs::is_directory(Drive(*client) + "/outer/inner")) << client->name();
  }
}

}  // namespace
}  // namespace vesk::e2e
