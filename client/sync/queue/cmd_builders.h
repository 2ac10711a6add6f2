// Command builders: turn a local change into a protocol command for the
// server and queue it on the volume that holds the file.
//
// Commands that change the server's tree (create, diff create, delete,
// rename, flags) go to the volume's persistent store and survive a restart;
// requests whose answer only matters while the client runs (server lock,
// access list, file security, file history) go to the in-memory queue.
//
// Every builder returns kVeskOk when the command was queued (or, for the
// delete builders, when nothing had to be queued) and a failure value when it
// was not: the volume has no open store, a related inode cannot be loaded,
// the message cannot be built, or the store's statement failed. A failure is
// never reported as success: a lost delete or rename makes the server's tree
// diverge from the drive.
//
// Persistent builders hold the store's QueueLock across their inode loads,
// the serialisation and the insert, so the rows of one volume are written in
// the order the builders took the lock. Memory builders hold only
// mem_queue_lock, for the link.
#ifndef VESK_CLIENT_SYNC_CMD_BUILDERS_H_
#define VESK_CLIENT_SYNC_CMD_BUILDERS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "client/common/inode_load.h"
#include "core/records.h"
#include "proto/vesk_cmd_fwd.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::client {

struct ClientIdentity;
struct DriveContext;

// The service id of every command this client sends to the server.
inline constexpr int64_t kClientServiceId = 0x7FFF;

// Delays of the queued commands, in milliseconds.
inline constexpr uint32_t kCreateFileDelayMs = 3000;
// A file's rename waits as long as a create: programs save by renaming the
// document away and putting a new file under its name, which then takes the
// document's identity back. The rename never reaches the server then, and
// the other devices never see the document go.
inline constexpr uint32_t kRenameFileDelayMs = kCreateFileDelayMs;
inline constexpr uint32_t kLockReleaseDelayMs = 5000;
// FileHistory walks at most this many versions, so that a damaged chain
// that loops cannot hold the builder for ever.
inline constexpr int kMaxHistoryItems = 65536;

// FILETIME (100 ns since 1601) to Unix seconds and back, in 64 bits.
int64_t FileTimeToUnixTime(uint64_t file_time);
uint64_t UnixTimeToFileTime(int64_t unix_seconds);

// Fills `head`: MsgType `msg_type`, ServiceID, CmdType; GroupUUID (32
// digits) and GroupID from `context` when given; FileID = `file_id`;
// FileUUID (32 lower-case digits) from `inode` when given; ContainerID.
// Every other head field is cleared.
void FillCmdHeadEx(VeskCmdHead* head, const DriveContext* context, VeskMsgCode msg_type,
                   VeskCmdCode cmd_code, int64_t service_id, int64_t file_id,
                   const core::InodeRecord* inode, int32_t container);
// FillCmdHeadEx with the inode's server file id (0 without an inode).
void FillCmdHead(VeskCmdHead* head, const DriveContext* context, VeskMsgCode msg_type,
                 VeskCmdCode cmd_code, int64_t service_id, const core::InodeRecord* inode,
                 int32_t container);

// The builders load the related inodes (a parent, the master of a diff
// inode, the versions of a file) through an InodeSource
// (client/common/inode_load.h).

// ---- Builders on a volume ---------------------------------------------------
// `context` must have a started command queue (context.cmd_queue).

// CMD_CreateFile into the store (container 0, delay 3000 ms); loads the
// parent from container 0.
[[nodiscard]] ResultCode QueueCreateFileCmdOn(DriveContext& context, InodeSource& inodes,
                                              const core::InodeRecord& inode,
                                              std::u16string_view name);
// CMD_CreateDiffFile into the store (container 1); loads the master from
// container 0.
[[nodiscard]] ResultCode QueueCreateDiffFileCmdOn(DriveContext& context, InodeSource& inodes,
                                                  const core::InodeRecord& diff_inode);
// Drops the file's waiting commands; then CMD_DeleteFile with the file's
// size into the store, unless the server never heard of the file (its create
// was still waiting) or the file has no server id and no create in flight.
// `group_id` names the group in the command when the volume's is not
// published yet (0: the volume's).
[[nodiscard]] ResultCode QueueDeleteFileCmdOn(DriveContext& context, int32_t container,
                                              const core::InodeRecord& inode,
                                              uint32_t group_id = 0);
// CMD_DeleteFile of a file known only by server id and GUID (container 0,
// inode number -1).
[[nodiscard]] ResultCode QueueDeleteFileByIdCmdOn(DriveContext& context, int64_t file_id,
                                                  const Guid& guid);
// CMD_RenameFile into the store (a file's with kRenameFileDelayMs); loads
// the (new) parent from container 0.
[[nodiscard]] ResultCode QueueRenameFileCmdOn(DriveContext& context, InodeSource& inodes,
                                              int32_t container, const core::InodeRecord& inode,
                                              std::u16string_view new_name);
// CMD_SetVeskFlags into the store.
[[nodiscard]] ResultCode QueueSetVeskFlagsCmdOn(DriveContext& context, int32_t container,
                                                const core::InodeRecord& inode, int32_t flags,
                                                int32_t clear_flag, int32_t diff_file);

// CMD_FileLock into memory: a take (lock 1) at the front with no delay, a
// release (lock 0) at the back with kLockReleaseDelayMs.
[[nodiscard]] ResultCode QueueFileLockCmdOn(DriveContext& context, int32_t container,
                                            const core::InodeRecord& inode, int32_t lock,
                                            int64_t client_id);
// CMD_GetAcl into memory, at the back; the head names the volume's root
// directory `root`.
[[nodiscard]] ResultCode QueueGetAclCmdOn(DriveContext& context, int32_t container,
                                          const core::InodeRecord& inode,
                                          const core::InodeRecord& root,
                                          const ClientIdentity& identity);
// CMD_FileSecurity into memory, at the front.
[[nodiscard]] ResultCode QueueFileSecurityCmdOn(DriveContext& context, int32_t container,
                                                const core::InodeRecord& inode,
                                                std::u16string_view path);
// CMD_FileHistory into memory, at the front, with one item per version of the
// file's chain (loaded from container 1).
[[nodiscard]] ResultCode QueueFileHistoryCmdOn(DriveContext& context, InodeSource& inodes,
                                               int32_t container, const core::InodeRecord& inode,
                                               std::u16string_view path);

// ---- Builders by drive index ------------------------------------------------
// Each finds the drive's context in the volume table and loads related
// inodes through VeskCore; kVeskError for a drive without a started queue.

[[nodiscard]] ResultCode QueueCreateFileCmd(int32_t drive_index, const core::InodeRecord* inode,
                                            const char16_t* name, uint32_t name_length);
[[nodiscard]] ResultCode QueueCreateDiffFileCmd(int32_t drive_index,
                                                const core::InodeRecord* diff_inode);
[[nodiscard]] ResultCode QueueDeleteFileCmd(int32_t drive_index, int32_t container,
                                            const core::InodeRecord* inode);
[[nodiscard]] ResultCode QueueDeleteFileByIdCmd(int32_t drive_index, int64_t file_id,
                                                const Guid& guid);
[[nodiscard]] ResultCode QueueRenameFileCmd(int32_t drive_index, int32_t container,
                                            const core::InodeRecord* inode,
                                            const char16_t* new_name, uint32_t name_length);
// Drops the waiting renames of the file of `file` (one being sent goes on);
// *had_any = whether it had any, the one being sent included. A file that
// takes over another's identity folds the other's renames into its own.
[[nodiscard]] ResultCode DropWaitingRenames(int32_t drive_index, const Guid& file, bool* had_any);
[[nodiscard]] ResultCode QueueSetVeskFlagsCmd(int32_t drive_index, int32_t container,
                                              const core::InodeRecord* inode, int32_t flags,
                                              int32_t clear_flag, int32_t diff_file);
[[nodiscard]] ResultCode QueueFileLockCmd(int32_t drive_index, int32_t container,
                                          const core::InodeRecord* inode, int32_t lock);
// The root is the record of the drive's container-0 tree root.
[[nodiscard]] ResultCode QueueGetAclCmd(int32_t drive_index, int32_t container,
                                        const core::InodeRecord* inode);
[[nodiscard]] ResultCode QueueFileSecurityCmd(int32_t drive_index, int32_t container,
                                              const core::InodeRecord* inode,
                                              std::u16string_view path);
[[nodiscard]] ResultCode QueueFileHistoryCmd(int32_t drive_index, int32_t container,
                                             const core::InodeRecord* inode,
                                             std::u16string_view path);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_CMD_BUILDERS_H_
