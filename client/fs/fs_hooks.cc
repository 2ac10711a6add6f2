/*
 * Each wrapper forwards its arguments unchanged to one std::function of FsHooks when that function
 * is set. An empty hook yields kVeskError, nullptr or false, or nothing for a void wrapper, so
 * handlers need no checks of their own. The wrappers keep no state and take no lock; any blocking
 * happens inside the hook.
 */
#include "client/fs/fs_hooks.h"

namespace vesk::client {

ResultCode LockFileOnServer(const FsHooks& hooks, int32_t drive, const core::InodeRecord* file) {
  // With an empty hook the lock reads as not granted.
  return hooks.lock_file_on_server ? hooks.lock_file_on_server(drive, file) : kVeskError;
}

ResultCode UnlockFileOnServer(const FsHooks& hooks, int32_t drive, const core::InodeRecord* file) {
  return hooks.unlock_file_on_server ? hooks.unlock_file_on_server(drive, file) : kVeskError;
}

ResultCode PostUpdateDiff(const FsHooks& hooks, int32_t drive, uint32_t inode, const Guid& guid) {
  return hooks.post_update_diff ? hooks.post_update_diff(drive, inode, guid) : kVeskError;
}

// `size` goes to the hook as given; this wrapper does not check it against the file.
ResultCode BuildFileDiff(const FsHooks& hooks, int32_t drive, const core::InodeRecord* file,
                         uint64_t size) {
  return hooks.build_file_diff ? hooks.build_file_diff(drive, file, size) : kVeskError;
}

void SendFileError(const FsHooks& hooks, int32_t drive, int32_t error_code, Mcb* node) {
  // An empty hook drops the report silently; the caller gets no answer either way.
  if (hooks.send_file_error) hooks.send_file_error(drive, error_code, node);
}

[[nodiscard]] ResultCode DiffSetAddDelete(const FsHooks& hooks, int32_t drive,
                                          const core::InodeRecord* file, std::u16string_view path) {
  return hooks.diff_set_add_delete ? hooks.diff_set_add_delete(drive, file, path) : kVeskError;
}

[[nodiscard]] ResultCode DiffSetAddRename(const FsHooks& hooks, int32_t drive,
                                          const core::InodeRecord* file,
                                          std::u16string_view old_path,
                                          std::u16string_view new_name) {
  return hooks.diff_set_add_rename ? hooks.diff_set_add_rename(drive, file, old_path, new_name)
                                   : kVeskError;
}

core::InodeRecord* DiffSetFindDeleted(const FsHooks& hooks, int32_t drive,
                                      const core::InodeRecord* renamed, std::u16string_view path) {
  // With an empty hook the nullptr reads like "no deleted file at this path", the same as a hook
  // that finds none.
  return hooks.diff_set_find_deleted ? hooks.diff_set_find_deleted(drive, renamed, path) : nullptr;
}

[[nodiscard]] ResultCode PostDiffDelete(const FsHooks& hooks, int32_t drive, const Guid& guid) {
  return hooks.post_diff_delete ? hooks.post_diff_delete(drive, guid) : kVeskError;
}

[[nodiscard]] ResultCode PrefetchOnRead(const FsHooks& hooks, int32_t drive,
                                        const core::InodeRecord* file, uint32_t count,
                                        const uint32_t* blocks, const uint32_t* entries) {
  // `blocks` and `entries` are passed through untouched; `count` is not checked against them here.
  return hooks.prefetch_on_read ? hooks.prefetch_on_read(drive, file, count, blocks, entries)
                                : kVeskError;
}

void SendExtendFile(const FsHooks& hooks, int32_t drive, const core::InodeRecord& file,
                    int64_t offset, int32_t length) {
  if (hooks.send_extend_file) hooks.send_extend_file(drive, file, offset, length);
}

ResultCode QueueCreateFileCmd(const FsHooks& hooks, int32_t drive, const core::InodeRecord* file,
                              const char16_t* name, uint32_t name_length) {
  // An empty hook is caught before the view is built, so `name` is not read at all in that case.
  if (!hooks.queue_create_file) return kVeskError;
  // The view spans exactly name_length char16_t units, so `name` need not be null-terminated.
  return hooks.queue_create_file(drive, file, std::u16string_view(name, name_length));
}

ResultCode QueueDeleteFileCmd(const FsHooks& hooks, int32_t drive, int32_t container,
                              const core::InodeRecord* file) {
  return hooks.queue_delete_file ? hooks.queue_delete_file(drive, container, file) : kVeskError;
}

ResultCode QueueRenameFileCmd(const FsHooks& hooks, int32_t drive, int32_t container,
                              const core::InodeRecord* file, const char16_t* new_name,
                              uint32_t name_length) {
  if (!hooks.queue_rename_file) return kVeskError;
  // As for create, the view covers name_length units of new_name, with no terminator needed.
  return hooks.queue_rename_file(drive, container, file,
                                 std::u16string_view(new_name, name_length));
}

ResultCode QueueDeleteFileByIdCmd(const FsHooks& hooks, int32_t drive, int64_t file_id,
                                  const Guid& guid) {
  return hooks.queue_delete_file_by_id ? hooks.queue_delete_file_by_id(drive, file_id, guid)
                                       : kVeskError;
}

ResultCode DropWaitingRenames(const FsHooks& hooks, int32_t drive, const Guid& guid,
                              bool* had_any) {
  *had_any = false;
  return hooks.drop_waiting_renames ? hooks.drop_waiting_renames(drive, guid, had_any) : kVeskError;
}

ResultCode RenewIdentity(const FsHooks& hooks, int32_t drive, uint32_t inode,
                         const uint8_t (&guid)[16]) {
  // The array reference fixes the GUID at 16 bytes at compile time.
  return hooks.renew_identity ? hooks.renew_identity(drive, inode, guid) : kVeskError;
}

bool ServerHoldsVersion(const FsHooks& hooks, int32_t drive, const core::InodeRecord& master,
                        uint32_t version) {
  // The && short-circuits, so an empty hook is never called and the version counts as missing from
  // the server.
  return hooks.server_holds_version && hooks.server_holds_version(drive, master, version);
}

}  // namespace vesk::client
