/*
 * Fills the driver-request handlers' hook table with lambdas that forward each call to the part of
 * the client that does the work. DefaultFsHooks sets the reports, the server lock, the diff work
 * and the read prefetch, then lets PlugSyncCalls write the sync-engine members into the same table
 * before returning it. Most lambdas pass their arguments straight through. The rest adapt to the
 * callee: a boolean becomes a result code, a call with no result always answers kVeskOk, a string
 * view becomes a pointer and a length, and the lock calls get a fixed container.
 */
#include "client/app/fs_hooks_wiring.h"

#include "client/channel/gui_reports.h"
#include "client/channel/node_reports.h"
#include "client/sync/diff/conflict_copy.h"
#include "client/sync/diff/diff_build.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/diff/diff_queue.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/rename_detection.h"
#include "client/sync/remote/server_lock.h"
#include "client/sync/transfer/transfers.h"
#include "client/volume/drive_index.h"

namespace vesk::client {

FsHooks DefaultFsHooks() {
  FsHooks hooks;
  hooks.send_file_error = [](int32_t drive, int32_t error_code, Mcb* node) {
    SendFileErrorMsg(drive, error_code, node);
  };
  hooks.notify_shell_change = [](int32_t drive, uint32_t event, Mcb* node,
                                 std::u16string_view old_name) {
    NotifyShellChange(drive, event, node, old_name);
  };
  hooks.notify_shell_refresh = [](int32_t drive, Mcb* node) { NotifyShellRefresh(drive, node); };
  hooks.send_extend_file = [](int32_t drive, const core::InodeRecord& file, int64_t offset,
                              int32_t length) { SendExtendFileMsg(drive, file, offset, length); };
  // The handlers keep the count of write-opens themselves: the hooks only
  // ask for the lock and queue its release.
  hooks.lock_file_on_server = [](int32_t drive, const core::InodeRecord* file) {
    // The hook carries no container, so the lock and its release always go to kMainContainer.
    return LockFileOnServer(drive, kMainContainer, file);
  };
  hooks.unlock_file_on_server = [](int32_t drive, const core::InodeRecord* file) {
    return UnlockFileOnServer(drive, kMainContainer, file);
  };
  hooks.post_update_diff = [](int32_t drive, uint32_t inode, const Guid& guid) {
    // PostUpdateDiff answers true or false; the hook turns that into kVeskOk or kVeskError.
    return PostUpdateDiff(drive, inode, guid) ? kVeskOk : kVeskError;
  };
  hooks.build_file_diff = [](int32_t drive, const core::InodeRecord* file, uint64_t size) {
    return BuildFileDiffOfSize(drive, file, size);
  };
  hooks.post_diff_delete = [](int32_t drive, const Guid& guid) {
    // PostDiffDelete gives no result here, so this hook always reports kVeskOk.
    PostDiffDelete(drive, guid);
    return kVeskOk;
  };
  hooks.diff_set_add_delete = [](int32_t drive, const core::InodeRecord* file,
                                 std::u16string_view path) {
    return DiffSetAddDelete(drive, file, path);
  };
  hooks.diff_set_add_rename = [](int32_t drive, const core::InodeRecord* file,
                                 std::u16string_view old_path, std::u16string_view new_name) {
    return DiffSetAddRename(drive, file, old_path, new_name);
  };
  hooks.diff_set_find_deleted = [](int32_t drive, const core::InodeRecord* renamed,
                                   std::u16string_view path) {
    return DiffSetFindDeleted(drive, renamed, path);
  };
  hooks.prefetch_on_read = [](int32_t drive, const core::InodeRecord* file, uint32_t count,
                              const uint32_t* blocks, const uint32_t* entries) {
    return vesk::client::PrefetchOnRead(drive, file, count, blocks, entries);
  };
  // The sync-engine members are filled last, on the same table that is returned.
  PlugSyncCalls(&hooks);
  return hooks;
}

void PlugSyncCalls(FsHooks* hooks) {
  hooks->queue_create_file = [](int32_t drive, const core::InodeRecord* file,
                                std::u16string_view name) {
    // The view is passed as a pointer and a length narrowed to 32 bits, so the callee must not
    // rely on a terminator after the name.
    return QueueCreateFileCmd(drive, file, name.data(), static_cast<uint32_t>(name.size()));
  };
  hooks->queue_delete_file = [](int32_t drive, int32_t container, const core::InodeRecord* file) {
    return QueueDeleteFileCmd(drive, container, file);
  };
  hooks->queue_rename_file = [](int32_t drive, int32_t container, const core::InodeRecord* file,
                                std::u16string_view new_name) {
    // Same pointer-and-length form as the create hook, for the new name.
    return QueueRenameFileCmd(drive, container, file, new_name.data(),
                              static_cast<uint32_t>(new_name.size()));
  };
  hooks->server_holds_version = [](int32_t drive, const core::InodeRecord& master,
                                   uint32_t version) {
    return ServerHoldsVersion(drive, master, version);
  };
  hooks->queue_delete_file_by_id = [](int32_t drive, int64_t file_id, const Guid& guid) {
    return QueueDeleteFileByIdCmd(drive, file_id, guid);
  };
  // `had_any` is passed through unchanged for DropWaitingRenames to fill.
  hooks->drop_waiting_renames = [](int32_t drive, const Guid& guid, bool* had_any) {
    return DropWaitingRenames(drive, guid, had_any);
  };
  // The guid is a reference to exactly 16 bytes, so its size is fixed by the type.
  hooks->renew_identity = [](int32_t drive, uint32_t inode, const uint8_t(&guid)[16]) {
    return RenewIdentity(drive, inode, guid);
  };
}

}  // namespace vesk::client
