// VeskClient: the sync client's process.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/app/bridge64.h"
#include "client/app/client_app.h"
#include "client/app/cmd_queue_wiring.h"
#include "client/app/driver_module.h"
#include "client/app/fs_hooks_wiring.h"
#include "client/app/gui_module.h"
#include "client/app/mount_drive_shell.h"
#include "client/app/mount_item_remover.h"
#include "client/app/power_module.h"
#include "client/app/shell_servers_module.h"
#include "client/app/transfers_module.h"
#include "client/app/tree_refresh_module.h"
#include "client/app/update_staging.h"
#include "client/app/user_info.h"
#include "client/app/volume_module.h"
#include "client/app/work_queue_module.h"
#include "client/channel/gui_dispatcher.h"
#include "client/channel/gui_reports.h"
#include "client/fs/fsd_dispatch.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/remote/remote_wiring.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_subtree.h"
#include "client/volume/driver_channel.h"
#include "client/volume/volume_unmount.h"
#include "driver/fuse_driver_channel.h"
#include "platform/crash_handler.h"
#include "platform/debug_log.h"
#include "platform/drive_mounts.h"
#include "platform/drive_shell.h"
#include "platform/process.h"
#include "platform/shell_notify.h"
#include "platform/text.h"
#include "proto/VeskCmd.pb.h"

namespace {

// A drive's command database was damaged and set aside at mount: the
// changes it still owed the server are lost, so the user is told. The drive
// is not published yet at that point, so the report names no drive; its
// text names the letter and the file kept aside.
void ReportCmdQueueLoss(vesk::client::DriveContext* context, const std::string& set_aside_path) {
  const char16_t letter = static_cast<char16_t>(u'A' + context->fs_params.drive_slot % 26);
  std::u16string text = u"The list of changes still to be sent for drive ";
  text += letter;
  text += u": was damaged and has been set aside as ";
  text += vesk::platform::Utf8ToUtf16(set_aside_path);
  text += u". Changes made on that drive before now may not reach the server.";
  vesk::client::SendStatusMsg(-1, vesk::SM_Popup, text);
}

constexpr char kUsage[] =
    "usage: VeskClient            run the sync client until the GUI program ends it\n"
    "       VeskClient --help|-h  this text\n"
    "\n"
    "The client starts VeskClientGUI from its own folder and waits for it; that\n"
    "program links to the server and sends the client a mount for each drive.\n"
    "Drives appear at $VESK_DRIVE_ROOT/<letter> (FUSE: needs /dev/fuse and root).\n"
    "\n"
    "Environment:\n"
    "  VESK_DRIVE_ROOT     where drives are mounted (default ~/VeskDrives)\n"
    "  VESK_IPC_DIR        folder of the named objects shared with the GUI program\n"
    "                      (default $XDG_RUNTIME_DIR/vesk, else /tmp/vesk-<uid>)\n"
    "  XDG_DATA_HOME, HOME its data and the drives' containers, under\n"
    "                      $XDG_DATA_HOME (default ~/.local/share)\n"
    "  VESK_REGISTRY       the registry file (default\n"
    "                      $XDG_CONFIG_HOME/vesk/registry.reg)\n"
    "  VESK_DUMP_DIR       where crash dumps go (default ~/Documents)\n"
    "  VESK_QUIET          no debug lines on stderr\n"
    "  VESK_LOG_TIME       debug lines begin with the time of day\n"
    "  VESK_TRACE          the sync engine's step-by-step account in the debug lines\n"
    "  VESK_CAPTURE_SEEDS  folder that keeps the first inputs of each kind, for fuzzing\n"
    "  VESK_BRIDGE64=1     ask Vesk64Util for process names\n"
    "  VESK_INSTALL_DIR, VESK_DRIVER_DIR  where staged updates are installed\n"
    "  VESK_SIM_SERVER     read by VeskClientGUI: the simulated server (a socket path\n"
    "                      or \"inprocess\"); unset, no server and no drive\n"
    "  VESK_SIM_USER, VESK_SIM_CLIENT, VESK_SIM_SCRIPT  also for VeskClientGUI\n"
    "                      (VeskClientGUI --help)\n";

// One line at start that says what the client now waits for, so that a
// client started by hand with no server does not just sit there silently.
void SayWhatItWaitsFor() {
  std::string folder;
  if (vesk::platform::OwnProgramFolder(&folder) != kVeskOk) folder = ".";
  const char* server = std::getenv("VESK_SIM_SERVER");
  std::string linked;
  if (server == nullptr || *server == '\0' || std::strcmp(server, "none") == 0) {
    linked = "no server (VESK_SIM_SERVER is not set): no drive will be mounted";
  } else if (std::strcmp(server, "inprocess") == 0) {
    linked = "the simulated server inside it";
  } else {
    linked = std::string("the simulated server at ") + server;
  }
  std::string drives = vesk::platform::DriveRootPath('X');  // ".../X"
  if (!drives.empty()) drives.back() = '*';
  vesk::platform::DebugOutput("client", "waiting for %s/VeskClientGUI, linked to %s; drives at %s",
                              folder.c_str(), linked.c_str(), drives.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  SayWhatItWaitsFor();
  using vesk::client::ModuleSlot;
  vesk::client::Bridge64Module bridge64;
  vesk::client::TreeRefreshModule tree_refresh;
  vesk::client::PowerModule power;
  vesk::client::WorkQueueModule work_queue;
  vesk::client::TransfersModule transfers;
  vesk::client::GuiChannelsModule gui_channels;
  vesk::client::VolumesModule volumes;
  vesk::client::ShellServersModule shell_servers;
  // The drives are FUSE mounts; the dispatcher answers their requests and
  // change notices become kernel cache invalidations. The channel unmounts
  // whatever is left when it goes, before the dispatcher it calls.
  vesk::client::DriverRequestDispatcher dispatcher(vesk::client::DefaultFsHooks());
  vesk::driver::FuseDriverChannel fuse_channel;
  vesk::driver::FuseShellNotifier fuse_notifier(fuse_channel);
  vesk::platform::SetShellNotifier(&fuse_notifier);
  // Deletes, moves and exclusive opens on drive paths, and volume labels, go
  // through the mounted letters.
  vesk::client::MountItemRemover item_remover(fuse_channel);
  vesk::client::SetDriveItemRemover(&item_remover);
  vesk::client::MountDriveShell drive_shell(fuse_channel, vesk::platform::GetDriveShell());
  vesk::platform::SetDriveShell(&drive_shell);
  vesk::client::DriverModule driver_loop(fuse_channel, dispatcher.Callback());
  vesk::client::InstallVolumeServices();
  vesk::client::RegisterVolumeHandlers();
  vesk::client::RegisterUserInfoHandler();

  vesk::client::SetCmdQueueLossReport(ReportCmdQueueLoss);
  vesk::client::WireCmdQueue();
  vesk::client::WireDiffCommands();

  vesk::client::ClientOptions options;
  options.hooks.install_crash_handler = [] { vesk::platform::InstallCrashHandler(); };
  options.hooks.start_staged_update = [] { return vesk::client::CheckStagedUpdate(); };
  // Drives a killed run left mounted are released through the channel
  // before any module starts: a dead mount would turn the GUI program's first
  // mount of its letter away. The channel answers control requests before
  // its loop runs; the driver-loop module makes it the active one for good.
  options.hooks.release_stale_volumes = [&fuse_channel] {
    vesk::client::SetActiveDriverChannel(&fuse_channel);
    vesk::client::UnmountStaleVolumes();
    vesk::client::SetActiveDriverChannel(nullptr);
  };
  vesk::client::ProcessGuiDispatcher().UpdateHandlers([](vesk::client::GuiHandlers& h) {
    h.update_client = [](const vesk::VeskCmdUpdateClient&) { vesk::client::OnCmdUpdateClient(); };
    vesk::client::AddRemoteGuiHandlers(&h);
  });
  // Every slot has its module; ModuleSlot gives the order they start in.
  options.modules[ModuleSlot::kShellServers] = &shell_servers;
  options.modules[ModuleSlot::kCompanionBridge] = &bridge64;
  options.modules[ModuleSlot::kGuiChannels] = &gui_channels;
  options.modules[ModuleSlot::kTransfers] = &transfers;
  options.modules[ModuleSlot::kTreeRefresh] = &tree_refresh;
  options.modules[ModuleSlot::kPower] = &power;
  options.modules[ModuleSlot::kWorkQueue] = &work_queue;
  options.modules[ModuleSlot::kVolumes] = &volumes;
  options.modules[ModuleSlot::kDriverLoop] = &driver_loop;
  const int exit_code = vesk::client::RunClient(options);
  vesk::platform::SetDriveShell(nullptr);
  vesk::client::SetDriveItemRemover(nullptr);
  vesk::platform::SetShellNotifier(nullptr);
  return exit_code;
}
