// A create the server made whose answer never reached the client (the client
// was killed while it waited), and the file changed on the drive at the next
// start before that create went again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "sim/server/seeded_bytes.h"
#include "tests/e2e/e2e_fixture.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

// Until the server holds an item of `name` in the root.
::testing::AssertionResult AwaitServerItem(const std::string& database, const std::string& name) {
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  while (!ServerItemNamed(database, name)) {
    if (std::chrono::steady_clock::now() > give_up) {
      return ::testing::AssertionFailure() << name << " never reached the server";
    }
    std::this_thread::sleep_for(20ms);
  }
  return ::testing::AssertionSuccess();
}

// The kill came while the create of doc.txt waited for its answer, after the
// server had made the item; after the start, a careful program's save put a
// new file over it before that create went again. The server must end with
// the saved file alone: the item of the lost answer, which no command of the
// drive names any more, neither stays beside it nor comes back as doc.txt.
TEST_F(E2eTest, AFileSavedOverBeforeItsLostCreateAnswerWentAgainLeavesOnlyTheSave) {
  const std::string a = Drive(*a_);
  const std::string name = "doc.txt";
  const std::string temporary = a + "/." + name + ".tmp";
  Control("fault 12 silent 1 a");
  WriteFile(a + "/" + name, sim::SeededBytes(3000, 1));
  ASSERT_TRUE(AwaitServerItem(server_.database(), name));
  ASSERT_TRUE(a_->Kill());
  // After the start no create gets through until the save is done.
  Control("fault 12 busy");
  ASSERT_TRUE(a_->Start());
  ASSERT_TRUE(AwaitMounted(*a_));
  const std::string saved = sim::SeededBytes(9000, 2);
  WriteSynced(temporary, saved);
  std::error_code ec;
  fs::rename(temporary, a + "/" + name, ec);
  ASSERT_FALSE(ec) << ec.message();
  Control("clear-faults");

  ASSERT_TRUE(Converged());
  // Past the next tree refresh, which would bring a forgotten item back.
  Control("refresh a");
  ASSERT_TRUE(Converged());
  EXPECT_EQ(server_.Control("count demo"), "count 1");
  const std::map<std::string, std::string> drive = ReadTreeBytes(a);
  EXPECT_EQ(drive, (std::map<std::string, std::string>{{name, saved}}));
}

}  // namespace
}  // namespace vesk::e2e
