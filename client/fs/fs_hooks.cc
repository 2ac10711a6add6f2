#include "client/fs/fs_hooks.h"

#include "client/channel/node_reports.h"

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
  return hooks;
}

ResultCode LockFileOnServer(const FsHooks& hooks, int32_t drive, const core::InodeRecord* file) {
  return hooks.lock_file_on_server ? hooks.lock_file_on_server(drive, file) : kVeskError;
}

ResultCode UnlockFileOnServer(const FsHooks& hooks, int32_t drive, const core::InodeRecord* file) {
  return hooks.unlock_file_on_server ? hooks.unlock_file_on_server(drive, file) : kVeskError;
}

ResultCode PostUpdateDiff(const FsHooks& hooks, int32_t drive, uint32_t inode, const Guid& guid) {
  return hooks.post_update_diff ? hooks.post_update_diff(drive, inode, guid) : kVeskError;
}

ResultCode BuildFileDiff(const FsHooks& hooks, int32_t drive, const core::InodeRecord* file,
                         uint64_t size) {
  return hooks.build_file_diff ? hooks.build_file_diff(drive, file, size) : kVeskError;
}

void SendFileError(const FsHooks& hooks, int32_t drive, int32_t error_code, Mcb* node) {
  if (hooks.send_file_error) hooks.send_file_error(drive, error_code, node);
}

}  // namespace vesk::client
