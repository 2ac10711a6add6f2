// The shell extension end to end: a real VeskClient with its in-process
// simulated server and demo drive V mounted, seen through libVeskSlEx.so as
// the file manager loads it (the vesk_shell host): overlays, menus, and the
// two commands that reach the client.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/drive_mounts.h"
#include "platform/named_mapping.h"
#include "platform/process.h"
#include "platform/shell_channel_posts.h"
#include "platform/shell_channels.h"
#include "platform/testing/temp_ipc_dir.h"
#include "sim/server/unix_socket.h"
#include "tests/scenario/scenario_process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::testing::ScopedEnv;

constexpr auto kWait = 90s;

bool Eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct ShellRun {
  int status = -1;
  std::string out;
};

class ShellExtensionE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "the drive is mounted through FUSE; run as root";
    ASSERT_FALSE(root_.path().empty());
    for (const char* sub : {"home", "ipc", "run", "drives"}) {
      ASSERT_EQ(mkdir(root_.Sub(sub).c_str(), 0700), 0) << sub;
    }
    ASSERT_EQ(platform::OwnProgramFolder(&bin_), kVeskOk);
  }

  void TearDown() override {
    if (client_.running()) client_.Signal(SIGTERM, 60000);
    if (client_.running()) client_.Signal(SIGKILL, 30000);
    // A client that did not end cleanly may have left its mount.
    for (const platform::MountEntry& entry : platform::ReadMountTable()) {
      if (entry.mount_point.starts_with(drive_root_ + "/")) {
        umount2(entry.mount_point.c_str(), MNT_DETACH);
      }
    }
  }

  bool StartClient() {
    std::map<std::string, std::string> env = scenario::BaseEnvironment();
    env["HOME"] = root_.Sub("home");
    env["VESK_IPC_DIR"] = ipc_;
    env["XDG_RUNTIME_DIR"] = root_.Sub("run");
    env["VESK_DRIVE_ROOT"] = drive_root_;
    env["VESK_DUMP_DIR"] = root_.path();
    env["VESK_SIM_SERVER"] = "inprocess";
    return client_.Start("VeskClient", {}, env);
  }

  // The server lives in the client's GUI program; its socket comes with it.
  std::string Server(const std::string& line) {
    return sim::ControlRequest(root_.Sub("home/.local/share/VeskSim/control.sock"), line, 5000);
  }
  std::string Gui(const std::string& line) {
    return sim::ControlRequest(ipc_ + "/veskclientgui.sock", line, 5000);
  }

  bool DriveMounted() {
    for (const platform::MountEntry& entry : platform::ReadMountTable()) {
      if (entry.mount_point == Drive()) return true;
    }
    return false;
  }

  // Mounted, answering, and the client's user information and mount answered.
  bool WaitReady() {
    return Eventually([&] {
      struct statvfs st {};
      return Server("acks pc") == "acks 203:0 202:0" && DriveMounted() &&
             statvfs(Drive().c_str(), &st) == 0;
    });
  }

  // Runs vesk_shell with `args` (each quoted for the shell).
  ShellRun Shell(const std::vector<std::string>& args) {
    std::string command = "'" + bin_ + "/vesk_shell'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " 2>/dev/null";
    ShellRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  // The overlay lines of `path`. A query waits 2 s for the client, so on a
  // loaded machine an expected yes may need another run; a no is never
  // retried.
  std::string Overlays(const std::string& path, const std::string& expected_yes = "") {
    ShellRun run;
    Eventually([&] {
      run = Shell({"overlay", path});
      return expected_yes.empty() || run.out.find(path + " " + expected_yes + " yes\n") !=
                                         std::string::npos;
    });
    EXPECT_EQ(run.status, 0);
    return run.out;
  }

  std::string Drive() const { return drive_root_ + "/V"; }

  platform::testing::TempDir root_;
  std::string ipc_ = root_.Sub("ipc");
  std::string drive_root_ = root_.Sub("drives");
  std::string bin_;
  ScopedEnv ipc_env_{"VESK_IPC_DIR", ipc_.c_str()};
  ScopedEnv drive_env_{"VESK_DRIVE_ROOT", drive_root_.c_str()};
  ScopedEnv registry_env_{"VESK_REGISTRY", root_.Sub("registry.reg").c_str()};
  scenario::ScenarioProcess client_;
};

TEST_F(ShellExtensionE2eTest, OverlaysMenusAndCommandsReachTheClientAndTheServer) {
  ASSERT_EQ(Shell({"register"}).status, 0);
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(WaitReady());

  // Another device's file whose content never comes: its pieces are dropped.
  ASSERT_EQ(Server("fault 1119 drop"), "ok");
  ASSERT_EQ(Server("mkdir demo docs"), "ok");
  ASSERT_EQ(Server("write demo docs/remote.bin 100000 5"), "ok");
  const std::string folder = Drive() + "/docs";
  const std::string file = folder + "/remote.bin";
  ASSERT_TRUE(Eventually([&] { return fs::exists(file); }));

  // The file's content is not here; the folder is no file at all.
  const std::string file_overlays = Overlays(file, "VeskOverlayIcon7");
  EXPECT_NE(file_overlays.find(file + " VeskOverlayIcon7 yes\n"), std::string::npos)
      << file_overlays;
  EXPECT_NE(file_overlays.find(file + " VeskOverlayIcon6 no\n"), std::string::npos)
      << file_overlays;
  // A file written on the drive has its content here.
  const std::string local = folder + "/local.txt";
  {
    std::ofstream out(local, std::ios::binary);
    out << "written on the drive";
  }
  ASSERT_TRUE(fs::exists(local));
  const std::string local_overlays = Overlays(local);
  EXPECT_NE(local_overlays.find(local + " VeskOverlayIcon7 no\n"), std::string::npos)
      << local_overlays;
  const std::string folder_overlays = Overlays(folder);
  for (const char* handler : {"VeskOverlayIcon", "VeskOverlayIcon2", "VeskOverlayIcon6",
                              "VeskOverlayIcon7"}) {
    EXPECT_NE(folder_overlays.find(folder + " " + handler + " no\n"), std::string::npos)
        << handler << "\n" << folder_overlays;
  }

  EXPECT_EQ(Shell({"menu", file}).out,
            "0 VeskSecurity 文件安全\n1 VeskFileHistory 文件历史\n2 VeskSubMenu 澄岚团\n");
  EXPECT_EQ(Shell({"menu", Drive()}).out, "0 VeskLogout 关闭澄岚盘\n");

  // File security goes to the client, which asks the server.
  ASSERT_EQ(Server("received pc").find(" 201"), std::string::npos);
  EXPECT_EQ(Shell({"invoke", "VeskSecurity", file}).out, "0x00000000\n");
  EXPECT_TRUE(Eventually([&] { return Server("received pc").find(" 201") != std::string::npos; }))
      << Server("received pc");

  // The release entry: the GUI program is told of the unmount, and the drive
  // is gone from the mounts and from the shell's table.
  ASSERT_EQ(Gui("codes control1").find(" 204"), std::string::npos);
  EXPECT_EQ(Shell({"invoke", "VeskLogout", Drive()}).out, "0x00000000\n");
  EXPECT_TRUE(Eventually([&] { return Gui("codes control1").find(" 204") != std::string::npos; }))
      << Gui("codes control1");
  EXPECT_TRUE(Eventually([&] { return !DriveMounted(); }));
  platform::NamedMapping area;
  ASSERT_EQ(platform::NamedMapping::Open(platform::kShellQueryMappingName,
                                         platform::kShellQueryMappingSize, &area),
            kVeskOk);
  const platform::VeskDriveRecord& record = platform::DriveRecordsIn(area.data())['V' - 'A'];
  platform::DriveRecordFields fields;
  EXPECT_TRUE(Eventually([&] {
    return platform::LoadDriveRecord(record, &fields) && fields.mounted == 0;
  }));
  EXPECT_EQ(Shell({"menu", Drive()}).out, "none\n");

  // A release of the drive no longer mounted still tells the GUI program.
  auto release = std::make_unique<platform::ShellCommandBlock>();
  const size_t length = platform::BuildShellCommandBlock(4, 0, 'V' - 'A', {}, release.get());
  ASSERT_NE(length, 0u);
  ASSERT_EQ(platform::PostShellCommand(release.get(), length, 60000), kVeskOk);
  const auto unmount_notices = [&] {
    const std::string codes = Gui("codes control1") + " ";
    size_t count = 0;
    for (size_t at = codes.find(" 204 "); at != std::string::npos;
         at = codes.find(" 204 ", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_TRUE(Eventually([&] { return unmount_notices() == 2; })) << Gui("codes control1");

  ASSERT_TRUE(client_.Signal(SIGTERM, 60000));
  EXPECT_EQ(client_.exit_status(), 0);
}

}  // namespace
}  // namespace vesk
