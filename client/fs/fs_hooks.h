// FsHooks: the calls the driver-request handlers make into parts of the
// client that live elsewhere (the server lock, the diff work, the reports to
// the GUI program and the shell). One table, so that each owner plugs its
// call in at start-up (client/app/fs_hooks_wiring.h) and tests put
// recorders in its place. A hook left empty answers kVeskError (or does
// nothing), which every handler survives.
//
// Hooks may block (the server lock waits up to 6 s): a handler calls them
// holding no spin lock and no tree lock, with the node held by use count.
// The command queue's hooks are the exception: they take only the queue's
// own lock and never wait on the server, so a handler may call them under
// a node's spin lock, where a command must be queued in step with the
// record's change.
#ifndef VESK_CLIENT_FS_FS_HOOKS_H_
#define VESK_CLIENT_FS_FS_HOOKS_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "client/volume/mcb.h"
#include "core/records.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::client {

struct FsHooks {
  // Takes the server's lock on the file for this client; waits up to 6000 ms
  // for the answer. kVeskOk when it was granted.
  std::function<ResultCode(int32_t drive, const core::InodeRecord* file)> lock_file_on_server;
  // Gives the server's lock on the file back.
  std::function<ResultCode(int32_t drive, const core::InodeRecord* file)> unlock_file_on_server;
  // Queues the diff work for a file modified since its last diff.
  std::function<ResultCode(int32_t drive, uint32_t inode, const Guid& guid)> post_update_diff;
  // Builds the file's diff inode from its first `size` bytes; the file's own
  // record, its size included, is not changed.
  std::function<ResultCode(int32_t drive, const core::InodeRecord* file, uint64_t size)>
      build_file_diff;

  // Rename detection: records of files deleted and renamed away, and the
  // lookup of a file deleted at a path (consumes its record; none when none).
  std::function<ResultCode(int32_t drive, const core::InodeRecord* file, std::u16string_view path)>
      diff_set_add_delete;
  std::function<ResultCode(int32_t drive, const core::InodeRecord* file,
                           std::u16string_view old_path, std::u16string_view new_name)>
      diff_set_add_rename;
  std::function<core::InodeRecord*(int32_t drive, const core::InodeRecord* renamed,
                                   std::u16string_view path)>
      diff_set_find_deleted;
  // Drops the diff copies of a deleted file.
  std::function<ResultCode(int32_t drive, const Guid& guid)> post_diff_delete;
  // Schedules the download of the file blocks `blocks` (address entries
  // `entries`); kVeskError whenever it is given any.
  std::function<ResultCode(int32_t drive, const core::InodeRecord* file, uint32_t count,
                           const uint32_t* blocks, const uint32_t* entries)>
      prefetch_on_read;

  // The volume's command queue: the create, delete and rename of a file on
  // the server. kVeskOk when the command was stored.
  std::function<ResultCode(int32_t drive, const core::InodeRecord* file, std::u16string_view name)>
      queue_create_file;
  std::function<ResultCode(int32_t drive, int32_t container, const core::InodeRecord* file)>
      queue_delete_file;
  std::function<ResultCode(int32_t drive, int32_t container, const core::InodeRecord* file,
                           std::u16string_view new_name)>
      queue_rename_file;
  // The delete of a server item known only by its id and GUID (the item a
  // file made for itself before it took over another file's identity).
  std::function<ResultCode(int32_t drive, int64_t file_id, const Guid& guid)>
      queue_delete_file_by_id;
  // Drops the waiting renames of the file of `guid`; *had_any tells whether
  // it had any, the one being sent included.
  std::function<ResultCode(int32_t drive, const Guid& guid, bool* had_any)> drop_waiting_renames;
  // True when the master's diff chain holds a diff of `version` that the
  // server has.
  std::function<bool(int32_t drive, const core::InodeRecord& master, uint32_t version)>
      server_holds_version;
  // A file of the drive that gave its identity away takes a new one and
  // goes to the server as a new file; nothing when inode `inode` no longer
  // carries `guid`. Takes the file's node lock.
  std::function<ResultCode(int32_t drive, uint32_t inode, const uint8_t (&guid)[16])>
      renew_identity;

  // Reports, sent after every tree lock is released.
  std::function<void(int32_t drive, const core::InodeRecord& file, int64_t offset, int32_t length)>
      send_extend_file;
  std::function<void(int32_t drive, int32_t error_code, Mcb* node)> send_file_error;
  std::function<void(int32_t drive, uint32_t event, Mcb* node, std::u16string_view old_name)>
      notify_shell_change;
  std::function<void(int32_t drive, Mcb* node)> notify_shell_refresh;
};

// Call wrappers: kVeskError, or nothing, for an empty hook.
[[nodiscard]] ResultCode LockFileOnServer(const FsHooks& hooks, int32_t drive,
                                          const core::InodeRecord* file);
[[nodiscard]] ResultCode UnlockFileOnServer(const FsHooks& hooks, int32_t drive,
                                            const core::InodeRecord* file);
[[nodiscard]] ResultCode PostUpdateDiff(const FsHooks& hooks, int32_t drive, uint32_t inode,
                                        const Guid& guid);
[[nodiscard]] ResultCode BuildFileDiff(const FsHooks& hooks, int32_t drive,
                                       const core::InodeRecord* file, uint64_t size);
void SendFileError(const FsHooks& hooks, int32_t drive, int32_t error_code, Mcb* node);
[[nodiscard]] ResultCode DiffSetAddDelete(const FsHooks& hooks, int32_t drive,
                                          const core::InodeRecord* file, std::u16string_view path);
[[nodiscard]] ResultCode DiffSetAddRename(const FsHooks& hooks, int32_t drive,
                                          const core::InodeRecord* file,
                                          std::u16string_view old_path,
                                          std::u16string_view new_name);
core::InodeRecord* DiffSetFindDeleted(const FsHooks& hooks, int32_t drive,
                                      const core::InodeRecord* renamed, std::u16string_view path);
[[nodiscard]] ResultCode PostDiffDelete(const FsHooks& hooks, int32_t drive, const Guid& guid);
[[nodiscard]] ResultCode PrefetchOnRead(const FsHooks& hooks, int32_t drive,
                                        const core::InodeRecord* file, uint32_t count,
                                        const uint32_t* blocks, const uint32_t* entries);
void SendExtendFile(const FsHooks& hooks, int32_t drive, const core::InodeRecord& file,
                    int64_t offset, int32_t length);
[[nodiscard]] ResultCode QueueCreateFileCmd(const FsHooks& hooks, int32_t drive,
                                            const core::InodeRecord* file, const char16_t* name,
                                            uint32_t name_length);
[[nodiscard]] ResultCode QueueDeleteFileCmd(const FsHooks& hooks, int32_t drive, int32_t container,
                                            const core::InodeRecord* file);
[[nodiscard]] ResultCode QueueRenameFileCmd(const FsHooks& hooks, int32_t drive, int32_t container,
                                            const core::InodeRecord* file, const char16_t* new_name,
                                            uint32_t name_length);
[[nodiscard]] ResultCode QueueDeleteFileByIdCmd(const FsHooks& hooks, int32_t drive,
                                                int64_t file_id, const Guid& guid);
// *had_any is false for an empty hook.
[[nodiscard]] ResultCode DropWaitingRenames(const FsHooks& hooks, int32_t drive, const Guid& guid,
                                            bool* had_any);
[[nodiscard]] ResultCode RenewIdentity(const FsHooks& hooks, int32_t drive, uint32_t inode,
                                       const uint8_t (&guid)[16]);
// False for an empty hook: the version counts as not on the server.
bool ServerHoldsVersion(const FsHooks& hooks, int32_t drive, const core::InodeRecord& master,
                        uint32_t version);

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_FS_HOOKS_H_
