// Processes started from this program's own folder (ipc_test_child lies next
// to this test).
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/temp_ipc_dir.h"

namespace vesk::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
// A plain name, which Process::Start looks up in this test program's own folder.
constexpr char kChild[] = "ipc_test_child";

// Reads the whole file with its newlines, so the tests compare exact content.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int64_t ElapsedMs(SteadyClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count();
}

TEST(ProcessTest, StartsAProgramFromItsOwnFolderWithArguments) {
  testing::TempDir dir;
  const std::string out = dir.Sub("args.txt");
  Process p;
  // Each argument reaches the child as a single argv entry: "two words" is not split, and ""
  // produces an empty line.
  ASSERT_EQ(Process::Start(kChild, {"args", out, "-VeskClientCall", "two words", ""}, true, &p),
            kVeskOk);
  ASSERT_EQ(p.Wait(10000), WaitResult::kSignaled);
  EXPECT_EQ(p.exit_status(), 0);
  EXPECT_EQ(ReadText(out), "-VeskClientCall\ntwo words\n\n");
}

TEST(ProcessTest, ExitCodeIsKept) {
  Process p;
  ASSERT_EQ(Process::Start(kChild, {"exit", "7"}, false, &p), kVeskOk);
  ASSERT_EQ(p.Wait(10000), WaitResult::kSignaled);
  EXPECT_EQ(p.exit_status(), 7);
  EXPECT_FALSE(p.IsAlive());
}

TEST(ProcessTest, WaitTimesOutThenTerminateEndsIt) {
  Process p;
  ASSERT_EQ(Process::Start(kChild, {"sleep", "60000"}, false, &p), kVeskOk);
  auto start = SteadyClock::now();
  EXPECT_EQ(p.Wait(200), WaitResult::kTimeout);
  int64_t took = ElapsedMs(start);
  // The lower bound allows 2 ms for clock rounding, and the upper bound leaves room for a loaded
  // machine.
  EXPECT_GE(took, 198);
  EXPECT_LT(took, 700);
  EXPECT_TRUE(p.IsAlive());
  // A process that is still running has no exit status and reports -1.
  EXPECT_EQ(p.exit_status(), -1);

  Process other;  // a second handle, as another part of the program would take
  ASSERT_EQ(Process::Open(p.pid(), &other), kVeskOk);
  ASSERT_TRUE(p.Terminate());
  ASSERT_EQ(p.Wait(10000), WaitResult::kSignaled);
  // A killed child reports 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(p.exit_status(), 128 + SIGKILL);
  EXPECT_EQ(other.Wait(10000), WaitResult::kSignaled);
  EXPECT_FALSE(other.IsAlive());
  // A handle that did not start the process sees it end but cannot collect its status.
  EXPECT_EQ(other.exit_status(), -1);  // not its child
  EXPECT_TRUE(p.Terminate());          // already ended: nothing to do
}

TEST(ProcessTest, ProgramsOutsideTheFolderOrMissingAreNotStarted) {
  struct Case {
    const char* name;
    ResultCode expected;
  };
  // A missing plain name gives kVeskItemNotExisted, and anything that is not a plain name gives
  // kVeskError, even an existing file such as /bin/true.
  const Case cases[] = {
      {"no_such_program", kVeskItemNotExisted}, {"", kVeskError},          {"..", kVeskError},
      {"../bin/ipc_test_child", kVeskError},    {"/bin/true", kVeskError},
  };
  for (const Case& c : cases) {
    Process p;
    EXPECT_EQ(Process::Start(c.name, {}, false, &p), c.expected) << c.name;
    EXPECT_FALSE(p.is_open());
  }
}

TEST(ProcessTest, StartsAProgramFromAGivenFolder) {
  testing::TempDir dir;
  std::string own;
  ASSERT_EQ(OwnProgramFolder(&own), kVeskOk);
  // A copy of the child under another name, in a folder of its own.
  std::filesystem::copy_file(own + "/" + kChild, dir.Sub("elsewhere_child"));
  const std::string out = dir.Sub("args.txt");
  Process p;
  ASSERT_EQ(Process::StartFrom(dir.path(), "elsewhere_child", {"args", out, "x"}, false, &p),
            kVeskOk);
  ASSERT_EQ(p.Wait(10000), WaitResult::kSignaled);
  EXPECT_EQ(p.exit_status(), 0);
  EXPECT_EQ(ReadText(out), "x\n");

  // The folder must be absolute, and the program a plain name in it.
  EXPECT_EQ(Process::StartFrom("relative", "elsewhere_child", {}, false, &p), kVeskError);
  EXPECT_EQ(Process::StartFrom(dir.path(), "../elsewhere_child", {}, false, &p), kVeskError);
  // kChild is not in the temporary folder, so it counts as missing rather than refused.
  EXPECT_EQ(Process::StartFrom(dir.path(), kChild, {}, false, &p), kVeskItemNotExisted);
  EXPECT_FALSE(p.is_open());
}

TEST(ProcessTest, ExecutableBaseNameOfAProcess) {
  Process p;
  ASSERT_EQ(Process::Start(kChild, {"sleep", "60000"}, false, &p), kVeskOk);
  const pid_t pid = p.pid();
  std::string name;
  ASSERT_EQ(ExecutableBaseName(pid, &name), kVeskOk);
  EXPECT_EQ(name, kChild);
  p.Terminate();
  ASSERT_EQ(p.Wait(10000), WaitResult::kSignaled);
  // Close follows the Wait that reaped the child, so nothing of the process is left for the
  // lookups below to find.
  p.Close();  // reaped: the id is free
  EXPECT_EQ(ExecutableBaseName(pid, &name), kVeskItemNotExisted);
  Process gone;
  EXPECT_EQ(Process::Open(pid, &gone), kVeskItemNotExisted);
  // Pid 0 also reports kVeskItemNotExisted.
  EXPECT_EQ(ExecutableBaseName(0, &name), kVeskItemNotExisted);
}

}  // namespace
}  // namespace vesk::platform
