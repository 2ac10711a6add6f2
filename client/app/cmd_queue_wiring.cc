/*
 * Fills one QueueHooks with lambdas that forward each command-queue need to another part of the
 * client: GUI sends on control1, file-error reports, conflict copies, remote hooks, transfer
 * scheduling, peer request removal and tree refreshes. WireCmdQueue hands the hooks over, then
 * registers the two thread routines.
 */
#include "client/app/cmd_queue_wiring.h"

#include <string>
#include <utility>

#include "client/channel/gui_channels.h"
#include "client/channel/gui_reports.h"
#include "client/common/result_log.h"
#include "client/sync/diff/conflict_copy.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/sync/queue/mem_queue_thread.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/queue/queue_processor.h"
#include "client/sync/remote/remote_wiring.h"
#include "client/sync/transfer/peer_messages.h"
#include "client/sync/transfer/transfers.h"
#include "client/sync/tree/dir_tree_refresh.h"
#include "client/volume/drive_context.h"
#include "client/volume/volume_table.h"
#include "util/vesk_util.h"

namespace vesk::client {

void WireCmdQueue() {
  QueueHooks hooks;
  hooks.send = [](const void* request, size_t length, std::string* reply) {
    return SendToGui(request, length, reply, kGuiControl1);
  };
  hooks.report_file_error = [](int32_t drive, int32_t error_code, const std::u16string& name) {
    SendFileErrorMsg(drive, error_code, name);
  };
  hooks.process_collision = [](int32_t drive, uint32_t diff_inode, int32_t server_version) {
    // The hook returns nothing, so a failed conflict copy is only logged.
    LogIfFailed(ProcessCollision(drive, diff_inode, server_version),
                "conflict copy of a refused change");
  };
  // The remote wiring adds its own hooks to the same object before it is handed over.
  AddRemoteQueueHooks(&hooks);
  hooks.should_transfer_now = [](int32_t drive, uint32_t master_inode) {
    return ShouldTransferNow(drive, master_inode);
  };
  hooks.queue_transfer = [](int32_t drive, core::InodeRecord* diff, bool download) {
    QueueTransfer(drive, diff, download);
  };
  hooks.peer_remove_request = [](int32_t drive, int64_t file_id, int64_t length) {
    // A zero or negative length is sent as 0; for example, -1 becomes 0 and 4096 stays 4096.
    LogIfFailed(SendPeerRemoveRequest(drive, file_id, Guid{}, 1, 0,
                                      length > 0 ? static_cast<uint64_t>(length) : 0),
                "drop the peer requests of a deleted diff");
  };
  hooks.wake_downloads = [] { ProcessTransfers().WakeDownloads(); };
  hooks.request_tree_refresh = [](int32_t drive, uint32_t group_id) {
    LogIfFailed(RequireUpdateLocalDirTree(drive, group_id), "tree refresh the sync asked for");
  };
  // The hooks are installed before the thread routines are registered.
  SetQueueHooks(std::move(hooks));
  SetCmdQueueThreadMains(QueueProcessor, MemQueueThread);
}

}  // namespace vesk::client
