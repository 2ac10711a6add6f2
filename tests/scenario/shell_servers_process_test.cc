// The shell-extension servers of a real VeskClient, seen from another
// process as the shell extension sees them: the drive records, an overlay
// query, a second instance's wake-up, and the end of the session.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "platform/named_mapping.h"
#include "platform/shell_channel_posts.h"
#include "platform/shell_channels.h"
#include "platform/testing/temp_ipc_dir.h"
#include "sim/server/unix_socket.h"
#include "tests/scenario/scenario_client.h"
#include "tests/scenario/scenario_server.h"

namespace vesk::scenario {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 90s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// How many status reports (code 205) the GUI program received on control1.
int StatusReports(const std::string& control_socket) {
  std::istringstream codes(sim::ControlRequest(control_socket, "codes control1", 5000));
  std::string word;
  int count = 0;
  while (codes >> word) count += word == "205" ? 1 : 0;
  return count;
}

TEST(ShellServersProcessTest, AnotherProcessSeesTheDriveAndWakesTheClient) {
  ScenarioServer server;
  ASSERT_TRUE(server.Start());
  ScenarioClient one(server, "one");
  ASSERT_TRUE(one.Start());
  ASSERT_TRUE(Eventually([&] { return server.Control("acks one", 5000) == "acks 203:0 202:0"; }));

  const std::string root = one.home().substr(0, one.home().size() - std::string("/home").size());
  const std::string ipc = root + "/ipc";
  platform::testing::ScopedEnv ipc_env("VESK_IPC_DIR", ipc.c_str());

  // The mount, sent as soon as the GUI program ran, is in the table.
  platform::NamedMapping area;
  ASSERT_EQ(platform::NamedMapping::Open(platform::kShellQueryMappingName,
                                         platform::kShellQueryMappingSize, &area),
            kVeskOk);
  platform::VeskDriveRecord* records = platform::DriveRecordsIn(area.data());
  int drive = -1;
  platform::DriveRecordFields fields;
  for (int i = 0; i < 26; ++i) {
    platform::DriveRecordFields f;
    ASSERT_TRUE(platform::LoadDriveRecord(records[i], &f));
    if (f.mounted == 1) {
      drive = i;
      fields = f;
    }
  }
  ASSERT_GE(drive, 0);
  EXPECT_NE(fields.group_id, 0);
  EXPECT_EQ(fields.group_uuid.size(), 36u);
  EXPECT_FALSE(fields.container_folder.empty());

  // An overlay query of the drive's root is answered.
  std::u16string drive_root = u"A:\\";
  drive_root[0] = static_cast<char16_t>(u'A' + drive);
  int32_t answer = -1;
  ASSERT_EQ(platform::PostOverlayQuery(22, 0, drive_root, 60000, &answer), kVeskOk);
  EXPECT_EQ(answer, 0);

  // A second client hands its wake-up to the first, which tells the GUI.
  const std::string control = ipc + "/veskclientgui.sock";
  const int before = StatusReports(control);
  std::map<std::string, std::string> env = BaseEnvironment();
  env["HOME"] = one.home();
  env["XDG_RUNTIME_DIR"] = root + "/run";
  env["VESK_IPC_DIR"] = ipc;
  env["VESK_DRIVE_ROOT"] = one.drive_root();
  env["VESK_DUMP_DIR"] = root;
  ScenarioProcess second;
  ASSERT_TRUE(second.Start("VeskClient", {}, env));
  ASSERT_TRUE(second.WaitExit(60000));
  EXPECT_EQ(second.exit_status(), 0);
  EXPECT_TRUE(Eventually([&] { return StatusReports(control) > before; }));

  // The end of the session unmounts through the live table.
  ASSERT_TRUE(one.Terminate());
  EXPECT_EQ(one.exit_status(), 0);
  ASSERT_TRUE(platform::LoadDriveRecord(records[drive], &fields));
  EXPECT_EQ(fields.mounted, 0);
  EXPECT_EQ(fields.state, platform::kDriveRecordNone);
}

}  // namespace
}  // namespace vesk::scenario
