#include "client/app/volume_module.h"

#include "client/app/main_window.h"
#include "client/channel/gui_dispatcher.h"
#include "client/channel/gui_reports.h"
#include "client/common/result_log.h"
#include "client/sync/diff/diff_build.h"
#include "client/sync/diff/unfinished_diffs.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/queue/cmd_queue_store.h"
#include "client/sync/queue/lost_creates.h"
#include "client/sync/transfer/transfers.h"
#include "client/sync/tree/dir_tree_refresh.h"
#include "client/sync/tree/local_tree_merge.h"
#include "client/volume/app_rules.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_startup.h"
#include "client/volume/old_hidden_items.h"
#include "client/volume/posted_unmount.h"
#include "client/volume/volume_services.h"
#include "platform/text.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {

void InstallVolumeServices() {
  VolumeServices services;
  services.start_cmd_queue = [](DriveContext* context) {
    // Before the drive serves requests: what diff builds the end of the last
    // run cut short is cleared away, and the writes it left without their
    // close count as closed.
    DropUnfinishedDiffs(context->fs_params.drive_slot);
    CloseWritesLeftOpen(context->fs_params.drive_slot);
    // Files an earlier driver hid under a name a server item may carry now.
    MoveOldHiddenItems(context->fs_params.drive_slot);
    return StartCmdQueue(context);
  };
  services.stop_cmd_queue = StopCmdQueue;
  services.delete_cmd_queue_files = DeleteCmdQueueFiles;
  services.merge_default_folders = MergeDefaultFolders;
  services.refresh_special_folders = RefreshSpecialFolders;
  services.send_status = [](int32_t drive, int32_t status, std::u16string_view text) {
    SendStatusMsg(drive, status, text);
  };
  services.end_client = CloseMainDialog;
  services.require_tree_refresh = [](int32_t drive, uint32_t group_id) {
    LogIfFailed(RequireUpdateLocalDirTree(drive, group_id), "tree refresh request");
  };
  services.resume_transfers = [](int32_t drive) {
    ProcessTransfers().QueueIncompleteDownloads(drive);
    LogIfFailed(QueueLostCreates(drive), "creates lost by an earlier run");
  };
  // Left empty on purpose: fill_shell_record and clear_shell_record, since
  // the mount and every unmount write the shell extension's drive records
  // themselves (drive_records.h); and startup_files_allowed, so a drive's
  // startup files are never offered: the client keeps no setting for that
  // opt-in, and the offer is off by default.
  SetVolumeServices(std::move(services));
}

MountArgs MountArgsOf(const VeskCmdMount& m) {
  MountArgs a;
  a.drive_no = m.driveno();
  a.group_id = static_cast<uint32_t>(m.groupid());
  a.group_uuid = m.groupuuid();
  a.group_name = platform::Utf8ToUtf16(m.groupname());
  a.root_id = m.rootid();
  a.root_uuid = m.rootuuid();
  a.inbox_id = m.inboxid();
  a.read_only = m.readonly();
  a.user_flags = static_cast<uint32_t>(m.userflags());
  a.member_right = static_cast<uint32_t>(m.memberright());
  a.group_flags = static_cast<uint32_t>(m.groupflags());
  a.access_on_demand = static_cast<uint32_t>(m.accessondemand());
  a.disk_size_mib = m.disksize();
  a.container_path = platform::Utf8ToUtf16(m.containerpath());
  a.format = m.format() != 0;
  a.open_explorer = m.openexplorer() != 0;
  a.server_storage_gib = m.serverstoragesize();
  a.allocate_data_container_space = static_cast<uint32_t>(m.allocatedatacontainerspace());
  return a;
}

UnmountArgs UnmountArgsOf(const VeskCmdUnmount& m) {
  UnmountArgs a;
  a.drive_no = m.driveno();
  a.force = m.forceunmount() != 0;
  a.wipe = m.clearlocalstorage() != 0;
  a.exit_app = m.exitapp() != 0;
  return a;
}

void RegisterVolumeHandlers() {
  ProcessGuiDispatcher().UpdateHandlers([](GuiHandlers& h) {
    h.mount = [](const VeskCmdMount& m) { LogIfFailed(OnCmdMount(MountArgsOf(m)), "mount"); };
    h.unmount = [](const VeskCmdUnmount& m) { OnCmdUnmount(UnmountArgsOf(m)); };
    h.shrink_disk = [](const VeskCmdShrinkDisk& m) { OnCmdShrinkDisk(m.driveno()); };
    h.proc_black_list = [](const ProcBlackList& m) { OnCmdProcBlackList(m); };
    h.require_update_local_dir_tree = [](int32_t drive_no, int32_t group_id) {
      OnCmdRequireUpdateLocalDirTree(drive_no, static_cast<uint32_t>(group_id));
    };
    h.update_local_dir_tree = [](const VeskCmdUpdateLocalDirTree& m) {
      OnCmdUpdateLocalDirTree(m);
    };
  });
}

bool VolumesModule::Start() { return StartPostedUnmounts() && StartDriveStartupThread(); }

void VolumesModule::Stop() {
  StopPostedUnmounts();
  StopDriveStartupThread();
  LogIfFailed(UnmountAllVolumes(true, false, false), "unmount of every volume at shutdown");
}

void VolumesModule::OnSessionEnd() {
  LogIfFailed(UnmountAllVolumes(true, false, true), "unmount of every volume at session end");
}

}  // namespace vesk::client
