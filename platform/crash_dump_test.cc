/*
 * Tests the crash-dump writer, the fatal-signal handler and the guards from the outside. A fault
 * that should kill runs in a forked child with the handler installed, so the parent can check both
 * that the child died by that signal and what the dumps hold. Guard tests that involve no signal
 * run in this process and check the returned failure value. Each test points VESK_DUMP_DIR at its
 * own temporary folder and searches the text dumps for fixed section markers.
 */
#include "platform/crash_dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/crash_guard.h"
#include "platform/crash_handler.h"
#include "platform/file_io.h"
#include "platform/testing/temp_ipc_dir.h"
#include "util/result_code.h"

namespace vesk::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A missing file gives an empty string, so the later find checks fail instead of the test
// stopping.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class CrashDumpTest : public ::testing::Test {
 protected:
  // dumps_ is declared before env_, so it is built first and its folder exists before its path
  // goes into the environment.
  CrashDumpTest() : env_("VESK_DUMP_DIR", dumps_.path().c_str()) {}

  std::string Dump(const char* name) const { return dumps_.Sub(name); }

  // Runs `fault` in a forked child with the crash handler installed and
  // returns how the child ended.
  int RunCrashingChild(const std::function<void()>& fault) {
    // Only the child faults, so a fatal signal ends the child and leaves the test process running.
    pid_t pid = fork();
    if (pid == 0) {
      // A zero core limit keeps each dying child from leaving a core file as well.
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      // Exit codes 90 and 91 mean the child ended normally, which the parent's WIFSIGNALED check
      // then reports together with the status.
      if (!InstallCrashHandler()) _exit(90);
      fault();
      _exit(91);  // the fault did not end the child
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
  }

  TempDir dumps_;
  ScopedEnv env_;
};

// A real store through a null pointer, which the compiler cannot see coming
// and the undefined-behaviour checker is told to let through.
__attribute__((no_sanitize("undefined"))) void StoreThroughNull() {
  // Both the pointer and what it points to are volatile, so the compiler cannot treat the store as
  // dead or provably null and must really perform it.
  volatile int* volatile null = nullptr;
  *null = 1;
}

// Deep enough to overflow any stack; not a tail call, so every level stays.
int Recurse(int depth) {
  // Each level keeps a volatile 1024-byte array, so 8192 levels already use 8 MiB of stack.
  volatile char pad[1024];
  pad[depth % 1024] = 1;
  // The stack runs out long before depth reaches this bound.
  if (depth == std::numeric_limits<int>::max()) return 0;
  // Adding pad[0] after the call keeps it from being a tail call, so no frame is reused.
  return Recurse(depth + 1) + pad[0];
}

TEST_F(CrashDumpTest, FatalSignalWritesBothDumpsAndKillsByThatSignal) {
  struct Case {
    const char* what;
    int signal;
    std::function<void()> fault;
  };
  // The overflow case depends on the alternate stack that InstallCrashHandler gives this thread,
  // because the handler cannot run on a stack that is already full.
  const Case cases[] = {
      {"null pointer", SIGSEGV, StoreThroughNull},
      {"abort", SIGABRT, [] { abort(); }},
      {"bus error", SIGBUS, [] { raise(SIGBUS); }},
      {"stack overflow", SIGSEGV, [] { Recurse(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case deletes the previous case's dumps, so it checks only files its own child wrote.
    unlink(Dump(kFilteredDumpName).c_str());
    unlink(Dump(kFullDumpName).c_str());
    int status = RunCrashingChild(c.fault);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const std::string filtered = ReadFile(Dump(kFilteredDumpName));
    const std::string full = ReadFile(Dump(kFullDumpName));
    // The trailing space makes the number match exactly: "signal: 1 " cannot match a line for
    // signal 11.
    const std::string signal_line = "signal: " + std::to_string(c.signal) + " ";
    for (const std::string* dump : {&filtered, &full}) {
      EXPECT_NE(dump->find(signal_line), std::string::npos) << *dump;
      EXPECT_NE(dump->find("fault address: 0x"), std::string::npos);
      EXPECT_NE(dump->find("registers:\n  r8 0x"), std::string::npos);
      EXPECT_NE(dump->find("backtrace (resolve with the memory map):\n  #0 0x"), std::string::npos);
      EXPECT_NE(dump->find("memory map:\n"), std::string::npos);
      EXPECT_NE(dump->find("[stack]"), std::string::npos);        // from /proc/self/maps
      EXPECT_NE(dump->find("end of dump\n"), std::string::npos);  // written to the end
    }
    // Only the full dump carries the process status and the thread states.
    EXPECT_EQ(filtered.find("threads:\n"), std::string::npos);
    EXPECT_NE(full.find("process status:\nName:"), std::string::npos);
    EXPECT_NE(full.find("threads:\n"), std::string::npos);
  }
}

TEST_F(CrashDumpTest, NullPointerDumpNamesTheAddress) {
  int status = RunCrashingChild(StoreThroughNull);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // The address is printed as 16 zero-padded hex digits, so a null store shows as all zeros.
  EXPECT_NE(ReadFile(Dump(kFilteredDumpName)).find("fault address: 0x0000000000000000\n"),
            std::string::npos);
}

TEST_F(CrashDumpTest, GuardTurnsAnExceptionIntoTheFailureValueAndWritesDumpTwo) {
  struct Case {
    const char* what;
    std::function<void()> throws;
    std::string expected_type;
    std::string expected_text;
  };
  const Case cases[] = {
      {"std exception", [] { throw std::runtime_error("disk went away"); }, "std::runtime_error",
       "exception text: disk went away\n"},
      {"leave that escaped", [] { throw VeskLeave(); }, "vesk::platform::VeskLeave", ""},
      {"anything", [] { throw 42; }, "int", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(Dump(kFilteredDumpName).c_str());
    // kVeskOk is returned only if the case's body does not throw.
    ResultCode rc = GuardedCall(kVeskError, [&]() -> ResultCode {
      c.throws();
      return kVeskOk;
    });
    EXPECT_EQ(rc, kVeskError);
    const std::string dump = ReadFile(Dump(kFilteredDumpName));
    // Type names are demangled, as in "std::runtime_error", or "int" for the thrown 42.
    EXPECT_NE(dump.find("exception: " + c.expected_type + "\n"), std::string::npos) << dump;
    // Only a std::exception has a what() text; the other cases write no text line.
    if (!c.expected_text.empty()) {
      EXPECT_NE(dump.find(c.expected_text), std::string::npos);
    }
    EXPECT_EQ(dump.find("signal: "), std::string::npos);
    EXPECT_FALSE(Exists(Dump(kFullDumpName)));  // dump 3 only for a fatal signal
  }
}

TEST_F(CrashDumpTest, GuardPassesResultsThroughAndLeavesNoDump) {
  EXPECT_EQ(GuardedCall(kVeskError, [] { return kVeskOk; }), kVeskOk);
  int ran = 0;
  GuardedCall([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  // A thrown VeskLeave here gives -1 without a dump, so the check below shows that none of the
  // three calls wrote one.
  EXPECT_EQ(GuardedCallWithoutDump(-1, []() -> int { throw VeskLeave(); }), -1);
  EXPECT_FALSE(Exists(Dump(kFilteredDumpName)));
}

TEST_F(CrashDumpTest, DumpThatCannotBeWrittenIsReportedAndTheGuardStillFails) {
  // The folder would have to be made inside a plain file.
  const std::string file = dumps_.Sub("plain");
  std::ofstream(file) << "x";
  ScopedEnv inside_file("VESK_DUMP_DIR", (file + "/dumps").c_str());
  ::testing::internal::CaptureStdout();
  // The guard returns its failure value even though the dump could not be written.
  ResultCode rc = GuardedCall(kVeskError, []() -> ResultCode { throw VeskLeave(); });
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, kVeskError);
  EXPECT_EQ(console, "CreateFile failed. Error: " + std::to_string(ENOTDIR) + " \n");
}

TEST_F(CrashDumpTest, SecondWriterAtTheSameMomentIsRefused) {
  // An exclusive flock held on the dump file makes the writer's own attempt fail at once with
  // EWOULDBLOCK, not wait.
  int holder = open(Dump(kFilteredDumpName).c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  ::testing::internal::CaptureStdout();
  CreateCrashDumpFiltered(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "CreateFile failed. Error: " + std::to_string(EWOULDBLOCK) + " \n");
  // Closing the descriptor releases the lock, so the next write succeeds.
  CloseFile(holder);

  ::testing::internal::CaptureStdout();
  CreateCrashDumpFiltered(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Minidump created.\n");
  // A null context gives a dump that says no fault was recorded.
  EXPECT_NE(ReadFile(Dump(kFilteredDumpName)).find("no fault recorded\n"), std::string::npos);
}

// A read of a mapped file's page after the file was cut short under the
// mapping: SIGBUS, as when a container file shrinks while it is mapped.
void ReadPastATruncatedFile(const std::string& path) {
  // The file is made 8192 bytes long, which is two 4096-byte pages, then mapped and cut to zero;
  // reading the second page then raises SIGBUS. Exit codes 80 and 81 mark a setup failure.
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, 8192) != 0) _exit(80);
  void* map = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(81);
  close(fd);
  volatile const char* bytes = static_cast<const char*>(map);
  (void)bytes[4096];
}

// What a child reports by its exit code; 0 when every step went as it should.
enum ChildStep : int {
  // Each exit code names the first check that failed, so the parent's WEXITSTATUS shows which step
  // went wrong.
  kFaultNotTurnedIntoFailure = 10,
  kFaultNotCounted = 11,
  kNextCallFailed = 12,
  kSecondFaultNotContained = 13,
  kOuterRegionLost = 14,
};

TEST_F(CrashDumpTest, AFaultInAGuardedRegionReturnsTheFailureValueAndTheThreadGoesOn) {
  const std::string file = dumps_.Sub("container.dat");
  struct Case {
    const char* what;
    int signal;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"store through null", SIGSEGV, StoreThroughNull},
      {"container file cut short under its mapping", SIGBUS, [&] { ReadPastATruncatedFile(file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(Dump(kFilteredDumpName).c_str());
    unlink(Dump(kFullDumpName).c_str());
    // The whole scenario runs in the child, so a fault that is not contained kills only the child.
    const int status = RunCrashingChild([&] {
      auto faulting = [&]() -> ResultCode {
        c.fault();
        return kVeskOk;
      };
      if (GuardedCall(kVeskError, faulting) != kVeskError) _exit(kFaultNotTurnedIntoFailure);
      if (ContainedFaults() != 1) _exit(kFaultNotCounted);
      // The thread is usable after the jump back: a later guarded call works normally.
      if (GuardedCall(kVeskError, [] { return kVeskOk; }) != kVeskOk) _exit(kNextCallFailed);
      // A region inside a region: the inner one fails, the outer goes on.
      int inner = 0;
      const int outer = GuardedCall(-1, [&] {
        // The inner fault jumps back only to the inner region's start; the outer body goes on and
        // returns 1, and the fault count reaches 2.
        inner = GuardedCall(-2, [&] {
          c.fault();
          return 2;
        });
        return 1;
      });
      if (inner != -2 || ContainedFaults() != 2) _exit(kSecondFaultNotContained);
      if (outer != 1) _exit(kOuterRegionLost);
      _exit(0);
    });
    // Ending by a signal here means the handler let a fault through that a region should have
    // caught.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string dump = ReadFile(Dump(kFilteredDumpName));
    EXPECT_NE(dump.find("signal: " + std::to_string(c.signal) + " "), std::string::npos) << dump;
    EXPECT_NE(dump.find("end of dump\n"), std::string::npos);
    // The handler writes the full dump only on the path that ends the process.
    EXPECT_FALSE(Exists(Dump(kFullDumpName)));  // the full dump only for a fault that ends it
  }
}

// Once a region has ended, its guard has restored the thread's outer region, here none, so a later
// fault is fatal.
TEST_F(CrashDumpTest, AFaultAfterTheGuardedRegionEndedStillEndsTheProcess) {
  const int status = RunCrashingChild([] {
    if (GuardedCall(kVeskError, [] { return kVeskOk; }) != kVeskOk) _exit(kNextCallFailed);
    StoreThroughNull();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_TRUE(Exists(Dump(kFullDumpName)));
}

}  // namespace
}  // namespace vesk::platform
