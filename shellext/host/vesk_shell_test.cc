// The host end to end: vesk_shell registers the library, finds its handlers
// in the registry and runs them against a client's channels played by this
// test and a helper process.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/registry_file.h"
#include "platform/shell_channels.h"
#include "platform/testing/temp_ipc_dir.h"

namespace vesk::shellext {
namespace {

using namespace platform;

// The outcome of one vesk_shell run: its exit status, left at -1 when popen fails or the process
// did not exit normally, and all it wrote to stdout.
struct ShellRun {
  int status = -1;
  std::string out;
};

std::string ReadFile(const std::string& path) {
  // Opened in binary mode so the bytes come back unchanged and can be compared exactly with an
  // earlier read.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own registry file and drive root, handed to vesk_shell through VESK_REGISTRY
// and VESK_DRIVE_ROOT, and its own IPC directory; helper processes are stopped in TearDown.
class VeskShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // vesk_shell is run from the folder of this test program.
    ASSERT_EQ(OwnProgramFolder(&folder_), kVeskOk);
    // Drive V gets a folder and a one-byte file, so menu and invoke have real items under the
    // drive root.
    std::filesystem::create_directories(drive_root_ + "/V/dir");
    std::ofstream(drive_root_ + "/V/dir/a.txt") << "a";
  }

  void TearDown() override {
    // Each helper is stopped and waited for, up to 60 s, before the fixture's IPC objects go away.
    for (Process& helper : helpers_) {
      helper.Terminate();
      helper.Wait(60000);
    }
  }

  // Runs vesk_shell with `args` (each quoted for the shell).
  ShellRun Shell(const std::vector<std::string>& args) {
    // The program and each argument are wrapped in single quotes so paths with spaces, like "b
    // yes6.txt", stay one argument; stderr is dropped so out holds only what the tests compare.
    std::string command = "'" + folder_ + "/vesk_shell'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " 2>/dev/null";
    ShellRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    int status = pclose(pipe);
    // A run ended by a signal gets -1, which matches no status any test expects.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  // Plays the client: creates the command channel and the query channel, then marks every drive
  // letter as none except V, a personal drive mapped to /c/V.
  void MakeClient() {
    ASSERT_EQ(NamedMutex::Create(kShellCommandMutexName, false, &command_mutex_), kVeskOk);
    ASSERT_EQ(NamedEvent::Create(kShellCommandEventName, EventReset::kAuto, false, &command_event_),
              kVeskOk);
    ASSERT_EQ(NamedMapping::Create(kShellCommandMappingName, kShellCommandMappingSize, &commands_),
              kVeskOk);
    ASSERT_EQ(NamedMutex::Create(kShellQueryMutexName, false, &query_mutex_), kVeskOk);
    ASSERT_EQ(NamedMutex::Create(kShellQueryPosterLockName, false, &poster_lock_), kVeskOk);
    ASSERT_EQ(NamedEvent::Create(kShellQueryPostedEventName, EventReset::kAuto, false, &posted_),
              kVeskOk);
    ASSERT_EQ(
        NamedEvent::Create(kShellQueryAnsweredEventName, EventReset::kAuto, false, &answered_),
        kVeskOk);
    ASSERT_EQ(NamedMapping::Create(kShellQueryMappingName, kShellQueryMappingSize, &drives_),
              kVeskOk);
    VeskDriveRecord* records = DriveRecordsIn(drives_.data());
    for (size_t i = 0; i < kDriveRecordCount; ++i) StoreDriveRecordNone(&records[i]);
    StoreDriveRecord(&records['V' - 'A'], kDriveRecordPersonal, 0, "", u"/c/V");

    NamedEvent ready;
    // The helper plays the query server and signals helper_ready once it serves, so no query is
    // posted before it listens.
    ASSERT_EQ(NamedEvent::Create("helper_ready", EventReset::kManual, false, &ready), kVeskOk);
    helpers_.emplace_back();
    ASSERT_EQ(Process::Start("shellext_test_helper", {"query-server", "answer", "helper_ready"},
                             false, &helpers_.back()),
              kVeskOk);
    ASSERT_EQ(ready.Wait(60000), WaitResult::kSignaled);
  }

  // The command mapping seen as the block that vesk_shell's invoke writes a command into.
  ShellCommandBlock* block() { return reinterpret_cast<ShellCommandBlock*>(commands_.data()); }

  std::string folder_;
  platform::testing::TempIpcDir ipc_;
  platform::testing::TempDir home_;
  // Declared after home_ so the temp dir exists when these paths are made; the ScopedEnv members
  // below take these strings' c_str, so this order of declaration must stay.
  std::string registry_ = home_.Sub("registry.reg");
  std::string drive_root_ = home_.Sub("drives");
  platform::testing::ScopedEnv registry_env_{"VESK_REGISTRY", registry_.c_str()};
  platform::testing::ScopedEnv drive_env_{"VESK_DRIVE_ROOT", drive_root_.c_str()};
  NamedMutex command_mutex_, query_mutex_, poster_lock_;
  NamedEvent command_event_, posted_, answered_;
  NamedMapping commands_, drives_;
  std::vector<Process> helpers_;
};

TEST_F(VeskShellTest, UsageErrorsExitWith2) {
  // Each case is a malformed command line; each must exit with 2 and print nothing to stdout.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"frobnicate"}, {"register", "users"}, {"register", "user", "x"},
      {"overlay"}, {"menu"}, {"invoke", "VeskSecurity"}, {"--library"}};
  for (const auto& args : cases) {
    ShellRun run = Shell(args);
    EXPECT_EQ(run.status, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(VeskShellTest, RegistrationRoundTripAndALibraryThatDoesNotLoad) {
  ShellRun first = Shell({"register"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "") << "nothing goes to stdout";
  std::string once = ReadFile(registry_);
  EXPECT_NE(once.find("libVeskSlEx.so"), std::string::npos);
  // Registering a second time must leave the registry file byte for byte as the first time left
  // it.
  EXPECT_EQ(Shell({"register"}).status, 0);
  EXPECT_EQ(ReadFile(registry_), once);
  EXPECT_EQ(Shell({"unregister"}).status, 0);
  EXPECT_EQ(Shell({"register", "user"}).status, 0);
  RegistryTree tree;
  ASSERT_EQ(RegistryFile(registry_).Read(&tree), kVeskOk);
  EXPECT_TRUE(tree.KeyExists(
      "HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{6D55D5BB-D23D-4322-BCF6-ACA23FCC1896}"));
  EXPECT_EQ(Shell({"unregister", "user"}).status, 0);

  // A library that cannot be loaded makes register exit with 1.
  EXPECT_EQ(Shell({"--library", home_.Sub("missing.so"), "register"}).status, 1);
  // A registry file that does not parse makes register fail with 1, yet menu still exits 0 with
  // none, and neither run rewrites the file.
  std::ofstream(registry_, std::ios::binary) << "damaged\n";
  EXPECT_EQ(Shell({"register"}).status, 1);
  ShellRun menu = Shell({"menu", drive_root_ + "/V"});
  EXPECT_EQ(menu.status, 0) << "a registry that names no handler is no failure";
  EXPECT_EQ(menu.out, "none\n");
  EXPECT_EQ(ReadFile(registry_), "damaged\n");
}

TEST_F(VeskShellTest, OverlaysMenusAndInvocationsReachTheClient) {
  ASSERT_EQ(Shell({"register"}).status, 0);
  MakeClient();
  std::string root = drive_root_ + "/V";
  std::string file = root + "/dir/a.txt";
  std::string flagged = root + "/dir/b yes6.txt";

  // A query waits 2 s for the server; on a loaded machine the yes may need
  // another run.
  ShellRun overlay;
  // Up to 20 runs: each item is asked of every overlay class, and only the expected yes can be
  // lost to a timed-out query.
  for (int attempt = 0; attempt < 20; ++attempt) {
    overlay = Shell({"overlay", flagged, "E:\\x yes6.txt"});
    if (overlay.out.find(flagged + " VeskOverlayIcon7 yes\n") != std::string::npos) break;
  }
  EXPECT_EQ(overlay.status, 0);
  EXPECT_NE(overlay.out.find(flagged + " VeskOverlayIcon7 yes\n"), std::string::npos)
      << overlay.out;
  EXPECT_NE(overlay.out.find(flagged + " VeskOverlayIcon6 no\n"), std::string::npos);
  // E: is none in the drive table, so this item is a no without any query.
  EXPECT_NE(overlay.out.find("E:\\x yes6.txt VeskOverlayIcon7 no\n"), std::string::npos);

  // A drive root gets only the logout verb, a file three verbs, and an item on drive W or outside
  // the drive root gets none.
  EXPECT_EQ(Shell({"menu", root}).out, "0 VeskLogout 关闭澄岚盘\n");
  EXPECT_EQ(Shell({"menu", file}).out,
            "0 VeskSecurity 文件安全\n1 VeskFileHistory 文件历史\n2 VeskSubMenu 澄岚团\n");
  EXPECT_EQ(Shell({"menu", root + "/dir"}).out.substr(0, 14), "0 VeskSecurity");
  EXPECT_EQ(Shell({"menu", "W:\\a.txt"}).out, "none\n");
  EXPECT_EQ(Shell({"menu", home_.path()}).out, "none\n");

  ShellRun history = Shell({"invoke", "VeskFileHistory", file, flagged});
  // VeskFileHistory takes one file: two give a message and 0x80070057, and no command is posted.
  EXPECT_EQ(history.out, "message 只能选择一个文件。 | 澄岚团文件历史\n0x80070057\n");
  EXPECT_EQ(block()->command, kShellCommandNone);
  EXPECT_EQ(Shell({"invoke", "NoSuchVerb", file}).out, "0x80070057\n");

  ShellRun security = Shell({"invoke", "VeskSecurity", file});
  EXPECT_EQ(security.status, 0);
  EXPECT_EQ(security.out, "0x00000000\n");
  EXPECT_EQ(block()->command, kShellCommandFileSecurity);
  // The host path of the file reaches the client as a V: path.
  EXPECT_EQ(ReadShellCommandPaths(*block(), 10), std::vector<std::u16string>{u"V:\\dir\\a.txt"});
  // Cleared so the next check sees only what logout posts.
  block()->command = kShellCommandNone;
  EXPECT_EQ(Shell({"invoke", "VeskLogout", root}).out, "0x00000000\n");
  EXPECT_EQ(block()->command, kShellCommandReleaseDrive);
  // The parameter is the drive's index, 'V' - 'A' = 21.
  EXPECT_EQ(block()->parameter, 'V' - 'A');
}

}  // namespace
}  // namespace vesk::shellext
