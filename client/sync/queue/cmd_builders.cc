/*
 * Builds protocol messages for local changes and queues them on a volume's command queue. Each
 * builder first fills the message head through FillCmdHead, which takes the group from the context
 * and the FileID and FileUUID from an inode record, and then sets the command's own fields.
 * Persistent builders run inside UnderQueueLock, which holds the store's lock, turns exceptions
 * into kVeskError and ends in StoreCommand: that call serialises the message, inserts the row and
 * wakes the queue processor. Memory builders run inside Guarded and end in LinkMemCommand, which
 * wraps the serialised bytes in a MemQueueEntry and pushes it to the front or the back. The
 * drive-index entry points resolve the context with QueueContext, reject null records and names,
 * and build a CoreInodeSource on the drive's slot.
 */
#include "client/sync/queue/cmd_builders.h"

#include <cstring>
#include <mutex>
#include <optional>

#include "client/common/guid_text.h"
#include "client/common/inode_load.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/volume/client_state.h"
#include "client/volume/drive_context.h"
#include "client/volume/mcb.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/text.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

using core::InodeRecord;

// Turns the raw 16 bytes of a record's GUID into the 32-digit text used for FileUUID, parentuuid
// and the store's lookups.
std::string Str32(const uint8_t (&bytes)[16]) { return UuidToStr32(GuidOf(bytes)); }

// A GUID text in 32-digit form; a text in neither GUID form is kept as it is.
std::string Text32(std::string_view text) {
  std::optional<std::string> digits = UuidStr36To32(text);
  return digits ? *digits : std::string(text);
}

// The inode number a row stores: kNoInode becomes -1.
int32_t RowInode(uint32_t inode_number) { return static_cast<int32_t>(inode_number); }

// The volume's queue when its store is open, else null.
CmdQueueState* OpenQueue(DriveContext& context) {
  CmdQueueState* queue = context.cmd_queue;
  return queue != nullptr && queue->store.is_open() ? queue : nullptr;
}

// Runs a builder body; an exception (memory exhausted inside the message
// code) becomes a failure instead of leaving the builder.
template <typename Body>
[[nodiscard]] ResultCode Guarded(Body body) {
  try {
    return body();
  } catch (...) {
    return kVeskError;
  }
}

// Runs a persistent builder's body with the volume's open queue, under its
// QueueLock and guarded; fails when the volume's store is not open.
template <typename Body>
[[nodiscard]] ResultCode UnderQueueLock(DriveContext& context, Body body) {
  CmdQueueState* queue = OpenQueue(context);
  if (queue == nullptr) return kVeskError;
  // The body runs inside Guarded while the guard is held, so an exception still releases the lock
  // through the guard's destructor and comes back as kVeskError.
  RecursiveMutexLock guard(queue->store.lock());
  return Guarded([&] { return body(queue); });
}

// Serialises `message` and stores it; one wake-up of the queue processor
// per stored row. The caller holds the store's QueueLock.
template <typename Message>
[[nodiscard]] ResultCode StoreCommand(CmdQueueState* queue, const Message& message,
                                      int32_t container, int32_t inode_no, uint32_t delay_ms) {
  BuiltMessage built;
  // A build failure is returned unchanged and nothing is stored.
  ResultCode result = BuildMessage(message, &built);
  if (result != kVeskOk) return result;
  const VeskCmdHead& head = message.cmdhead();
  // The row's GUID text and command type are read back from the message head, so the head must be
  // filled before this call.
  result = queue->store.EnqueueCommand(container, inode_no, head.fileuuid(), head.cmdtype(),
                                       built.data.get(), built.size, delay_ms);
  if (result != kVeskOk) return result;
  // The semaphore is released only after a successful insert; a failed insert does not wake the
  // processor.
  queue->queue_semaphore.Release();
  return kVeskOk;
}

// Serialises `message` into a new in-memory entry and links it.
template <typename Message>
[[nodiscard]] ResultCode LinkMemCommand(DriveContext& context, const Message& message,
                                        int64_t file_id, uint32_t inode_no, uint32_t delay_ms,
                                        int32_t lock, MemQueueEnd end) {
  // Memory commands need only the queue state, not an open store, so OpenQueue is not used here.
  CmdQueueState* queue = context.cmd_queue;
  if (queue == nullptr) return kVeskError;
  BuiltMessage built;
  ResultCode result = BuildMessage(message, &built);
  if (result != kVeskOk) return result;
  // The serialised buffer is handed over with release(); from here on, `built` no longer owns it.
  MemQueueEntry* entry = NewMemQueueEntry(built.data.release(), static_cast<uint32_t>(built.size));
  // A null entry is reported as kVeskNoMoreMemory, not kVeskError.
  if (entry == nullptr) return kVeskNoMoreMemory;
  entry->cmd_code = message.cmdhead().cmdtype();
  entry->drive_index = context.fs_params.drive_slot;
  entry->file_id = file_id;
  entry->inode_no = inode_no;
  // Each entry carries its enqueue tick next to its delay_ms and lock value.
  entry->enqueue_tick = platform::GetClock().TickCount();
  entry->delay_ms = delay_ms;
  entry->lock = lock;
  PushMemQueue(queue, entry, end);
  return kVeskOk;
}

// The drive's context when its command queue was started, else null.
DriveContext* QueueContext(int32_t drive_index) {
  DriveContext* context = GetDriveContext(drive_index);
  // A context whose command queue was never started is treated like a missing drive.
  if (context == nullptr || context->cmd_queue == nullptr) return nullptr;
  return context;
}

}  // namespace

int64_t FileTimeToUnixTime(uint64_t file_time) {
  return platform::FileTimeToUnixSeconds(file_time);
}

uint64_t UnixTimeToFileTime(int64_t unix_seconds) {
  return platform::UnixSecondsToFileTime(unix_seconds);
}

void FillCmdHeadEx(VeskCmdHead* head, const DriveContext* context, VeskMsgCode msg_type,
                   VeskCmdCode cmd_code, int64_t service_id, int64_t file_id,
                   const InodeRecord* inode, int32_t container) {
  // Cleared first so that a reused head keeps no stale fields from an earlier command.
  head->Clear();
  head->set_msgtype(msg_type);
  head->set_serviceid(service_id);
  head->set_cmdtype(cmd_code);
  if (context != nullptr) {
    // The group text goes out in 32-digit form: a hyphenated 36-character GUID loses its hyphens,
    // and any other text is sent as it is.
    head->set_groupuuid(Text32(context->GroupUUID));
    // GroupID is read with acquire ordering; the wrapper code rejects a context only when it has
    // no queue, so a group id of 0 can still be sent.
    head->set_groupid(static_cast<int32_t>(context->GroupID.load(std::memory_order_acquire)));
  }
  head->set_fileid(file_id);
  // Without an inode, FileUUID stays empty.
  if (inode != nullptr) head->set_fileuuid(Str32(inode->guid));
  head->set_containerid(container);
}

void FillCmdHead(VeskCmdHead* head, const DriveContext* context, VeskMsgCode msg_type,
                 VeskCmdCode cmd_code, int64_t service_id, const InodeRecord* inode,
                 int32_t container) {
  // An inode not yet known to the server has file_id 0, so its head carries FileID 0.
  int64_t file_id = inode != nullptr ? static_cast<int64_t>(inode->file_id) : 0;
  FillCmdHeadEx(head, context, msg_type, cmd_code, service_id, file_id, inode, container);
}

// ---- Persistent builders ----------------------------------------------------

[[nodiscard]] ResultCode QueueCreateFileCmdOn(DriveContext& context, InodeSource& inodes,
                                              const InodeRecord& inode, std::u16string_view name) {
  return UnderQueueLock(context, [&](CmdQueueState* queue) {
    // The parent is always loaded from container 0; if it cannot be loaded the call fails before
    // anything is stored.
    LoadedInode parent(inodes, 0, inode.parent_inode);
    if (parent.get() == nullptr) return kVeskError;
    VeskCmdCreateFile message;
    FillCmdHead(message.mutable_cmdhead(), &context, MSG_TYPE_Rpc, CMD_CreateFile, kClientServiceId,
                &inode, 0);
    // The create time sent is the record's access_time, converted to Unix seconds.
    message.set_ctime(FileTimeToUnixTime(inode.access_time));
    message.set_filesize(static_cast<int64_t>(inode.size));
    message.set_fsflags(inode.attributes);
    message.set_key(static_cast<int32_t>(inode.key_word));  // sign-extended
    // The parent's server id can be 0 when the parent has no server id yet; parentuuid below still
    // names it.
    message.set_parentid(static_cast<int64_t>(parent.get()->file_id));
    message.set_version(static_cast<int32_t>(inode.version));
    message.set_lockerid(0);
    message.set_inodeno(static_cast<int32_t>(inode.inode_number));
    message.set_parentinodeno(static_cast<int32_t>(inode.parent_inode));
    message.set_parentuuid(Str32(parent.get()->guid));
    message.set_filename(platform::Utf16ToUtf8(name));
    // The row goes to container 0 with the create delay.
    return StoreCommand(queue, message, 0, RowInode(inode.inode_number), kCreateFileDelayMs);
  });
}

[[nodiscard]] ResultCode QueueCreateDiffFileCmdOn(DriveContext& context, InodeSource& inodes,
                                                  const InodeRecord& diff_inode) {
  return UnderQueueLock(context, [&](CmdQueueState* queue) {
    // The master is loaded from container 0 through master_inode, while the head and the row use
    // container 1.
    LoadedInode master(inodes, 0, diff_inode.master_inode);
    if (master.get() == nullptr) return kVeskError;
    VeskCmdCreateDiffFile message;
    FillCmdHead(message.mutable_cmdhead(), &context, MSG_TYPE_Rpc, CMD_CreateDiffFile,
                kClientServiceId, &diff_inode, 1);
    message.set_ctime(FileTimeToUnixTime(diff_inode.access_time));
    message.set_filesize(static_cast<int64_t>(diff_inode.size));
    message.set_flags(0);
    message.set_key(diff_inode.key_word);
    message.set_masterfileid(static_cast<int64_t>(master.get()->file_id));
    // The master's GUID comes from the diff record's own master_guid, not from the loaded master
    // record.
    message.set_masterfileuuid(Str32(diff_inode.master_guid));
    message.set_version(static_cast<int32_t>(diff_inode.version));
    message.set_difftype(static_cast<int32_t>(diff_inode.diff_type));
    message.set_orgver(static_cast<int32_t>(diff_inode.base_version));
    message.set_masterfilesize(static_cast<int64_t>(diff_inode.master_size));
    message.set_inodeno(static_cast<int32_t>(diff_inode.inode_number));
    return StoreCommand(queue, message, 1, RowInode(diff_inode.inode_number), 0);
  });
}

[[nodiscard]] ResultCode QueueDeleteFileCmdOn(DriveContext& context, int32_t container,
                                              const InodeRecord& inode, uint32_t group_id) {
  return UnderQueueLock(context, [&](CmdQueueState* queue) {
    DeleteCleanup cleanup;
    // Removes the file's waiting commands by GUID text; if this fails, no delete is stored.
    ResultCode result = queue->store.DropFileCommandsForDelete(Str32(inode.guid), &cleanup);
    if (result != kVeskOk) return result;
    // Example: a file with file_id 0 whose create was still waiting is reported as unsent create
    // removed and returns with nothing stored; the same file with its create already sent stores a
    // delete; a file with file_id 42 always stores one.
    platform::DebugTrace("CmdQueue", "delete of inode %u (file %llu, %.8s):%s%s",
                         inode.inode_number, static_cast<unsigned long long>(inode.file_id),
                         Str32(inode.guid).c_str(),
                         cleanup.unsent_create_removed ? " unsent create removed" : "",
                         cleanup.create_in_flight ? " create in flight" : "");
    // A create that never left: the server does not know the file.
    if (cleanup.unsent_create_removed) return kVeskOk;
    // No server id and no create on its way: nothing to delete there. A
    // create in flight will give the file an id, so its delete must follow.
    if (inode.file_id == 0 && !cleanup.create_in_flight) return kVeskOk;
    VeskCmdDeleteFile message;
    FillCmdHead(message.mutable_cmdhead(), &context, MSG_TYPE_Rpc, CMD_DeleteFile, kClientServiceId,
                &inode, container);
    // A non-zero group_id replaces the group id that FillCmdHead took from the context.
    if (group_id != 0) message.mutable_cmdhead()->set_groupid(static_cast<int32_t>(group_id));
    message.set_filesize(static_cast<int64_t>(inode.size));
    return StoreCommand(queue, message, container, RowInode(inode.inode_number), 0);
  });
}

[[nodiscard]] ResultCode QueueDeleteFileByIdCmdOn(DriveContext& context, int64_t file_id,
                                                  const Guid& guid) {
  return UnderQueueLock(context, [&](CmdQueueState* queue) {
    // A zeroed record holding only the GUID and the server id, built so that FillCmdHead can put
    // them in the head.
    InodeRecord inode{};
    std::memcpy(inode.guid, &guid, sizeof(inode.guid));
    inode.file_id = static_cast<uint64_t>(file_id);
    VeskCmdDeleteFile message;
    FillCmdHead(message.mutable_cmdhead(), &context, MSG_TYPE_Rpc, CMD_DeleteFile, kClientServiceId,
                &inode, 0);
    // The row carries inode number -1 because there is no local inode to name.
    return StoreCommand(queue, message, 0, -1, 0);
  });
}

[[nodiscard]] ResultCode QueueRenameFileCmdOn(DriveContext& context, InodeSource& inodes,
                                              int32_t container, const InodeRecord& inode,
                                              std::u16string_view new_name) {
  return UnderQueueLock(context, [&](CmdQueueState* queue) {
    // The parent is read from the record's parent_inode, so the record passed in must already name
    // the destination directory.
    LoadedInode parent(inodes, 0, inode.parent_inode);
    if (parent.get() == nullptr) return kVeskError;
    VeskCmdRenameFile message;
    FillCmdHead(message.mutable_cmdhead(), &context, MSG_TYPE_Rpc, CMD_RenameFile, kClientServiceId,
                &inode, container);
    message.set_newname(platform::Utf16ToUtf8(new_name));
    message.set_parentuuid(Str32(parent.get()->guid));
    message.set_parentid(static_cast<int64_t>(parent.get()->file_id));
    // Only a non-directory in container 0 gets kRenameFileDelayMs; a directory, or anything in
    // another container, is stored with no delay.
    const bool file = container == 0 && (inode.attributes & core::kAttributeDirectory) == 0;
    return StoreCommand(queue, message, container, RowInode(inode.inode_number),
                        file ? kRenameFileDelayMs : 0);
  });
}

[[nodiscard]] ResultCode QueueSetVeskFlagsCmdOn(DriveContext& context, int32_t container,
                                                const InodeRecord& inode, int32_t flags,
                                                int32_t clear_flag, int32_t diff_file) {
  return UnderQueueLock(context, [&](CmdQueueState* queue) {
    VeskCmdSetVeskFlags message;
    FillCmdHead(message.mutable_cmdhead(), &context, MSG_TYPE_Rpc, CMD_SetVeskFlags,
                kClientServiceId, &inode, container);
    message.set_veskflags(flags);
    message.set_clearflag(clear_flag);
    message.set_difffile(diff_file);
    // The flag values are passed through to the message unchanged, and the row is stored with no
    // delay.
    return StoreCommand(queue, message, container, RowInode(inode.inode_number), 0);
  });
}

// ---- Memory builders --------------------------------------------------------

[[nodiscard]] ResultCode QueueFileLockCmdOn(DriveContext& context, int32_t container,
                                            const InodeRecord& inode, int32_t lock,
                                            int64_t client_id) {
  return Guarded([&] {
    VeskCmdFileLock message;
    FillCmdHead(message.mutable_cmdhead(), &context, MSG_TYPE_Rpc, CMD_FileLock, kClientServiceId,
                &inode, container);
    message.set_lockerid(client_id);
    message.set_lock(lock);
    // Any non-zero lock counts as a take: it goes to the front with no delay, while 0 goes to the
    // back with kLockReleaseDelayMs.
    bool take = lock != 0;
    return LinkMemCommand(context, message, static_cast<int64_t>(inode.file_id), inode.inode_number,
                          take ? 0 : kLockReleaseDelayMs, lock,
                          take ? MemQueueEnd::kFront : MemQueueEnd::kBack);
  });
}

[[nodiscard]] ResultCode QueueGetAclCmdOn(DriveContext& context, int32_t container,
                                          const InodeRecord& inode, const InodeRecord& root,
                                          const ClientIdentity& identity) {
  return Guarded([&] {
    VeskCmdGetAcl message;
    VeskCmdHead* head = message.mutable_cmdhead();
    FillCmdHead(head, &context, MSG_TYPE_Rpc, CMD_GetAcl, kClientServiceId, &inode, container);
    // FileID and FileUUID are replaced with the root's, while the memory entry below is still
    // keyed by the inode's own file id and inode number.
    head->set_fileid(static_cast<int64_t>(root.file_id));
    head->set_fileuuid(Str32(root.guid));
    message.set_memberid(identity.user_id);
    // The member's GUID text is sent in 32-digit form when it is a GUID.
    message.set_memberuuid(Text32(identity.user_uuid));
    message.set_dirlevel(999);
    return LinkMemCommand(context, message, static_cast<int64_t>(inode.file_id), inode.inode_number,
                          0, 0, MemQueueEnd::kBack);
  });
}

[[nodiscard]] ResultCode QueueFileSecurityCmdOn(DriveContext& context, int32_t container,
                                                const InodeRecord& inode,
                                                std::u16string_view path) {
  return Guarded([&] {
    VeskCmdFileSecurity message;
    FillCmdHead(message.mutable_cmdhead(), &context, MSG_TYPE_Rpc, CMD_FileSecurity,
                kClientServiceId, &inode, container);
    message.set_filename(platform::Utf16ToUtf8(path));
    // File security requests go to the front of the memory queue with no delay.
    return LinkMemCommand(context, message, static_cast<int64_t>(inode.file_id), inode.inode_number,
                          0, 0, MemQueueEnd::kFront);
  });
}

[[nodiscard]] ResultCode QueueFileHistoryCmdOn(DriveContext& context, InodeSource& inodes,
                                               int32_t container, const InodeRecord& inode,
                                               std::u16string_view path) {
  return Guarded([&] {
    VeskCmdFileHistory message;
    FillCmdHead(message.mutable_cmdhead(), &context, MSG_TYPE_Rpc, CMD_FileHistory,
                kClientServiceId, &inode, container);
    message.set_inodeno(static_cast<int32_t>(inode.inode_number));
    message.set_filename(platform::Utf16ToUtf8(path));
    // The chain starts at version_chain and follows each record's next_diff.
    uint32_t link = inode.version_chain;
    // The walk stops at kNoInode, at 0 or after kMaxHistoryItems steps.
    for (int count = 0; link != core::kNoInode && link != 0 && count < kMaxHistoryItems; ++count) {
      // Version records are loaded from container 1.
      LoadedInode version(inodes, 1, link);
      const InodeRecord* record = version.get();
      // A version that cannot be loaded ends the walk, and the items gathered so far are still
      // sent.
      if (record == nullptr) break;
      FileHistoryItem* item = message.add_items();
      item->set_inodeno(static_cast<int32_t>(record->inode_number));
      item->set_fileid(static_cast<int64_t>(record->file_id));
      item->set_ctime(FileTimeToUnixTime(record->access_time));
      // Each item's size is the version record's master_size.
      item->set_filesize(static_cast<int64_t>(record->master_size));
      item->set_version(static_cast<int32_t>(record->version));
      link = record->next_diff;
    }
    return LinkMemCommand(context, message, static_cast<int64_t>(inode.file_id), inode.inode_number,
                          0, 0, MemQueueEnd::kFront);
  });
}

// ---- Builders by drive index ------------------------------------------------

[[nodiscard]] ResultCode QueueCreateFileCmd(int32_t drive_index, const InodeRecord* inode,
                                            const char16_t* name, uint32_t name_length) {
  DriveContext* context = QueueContext(drive_index);
  // A null name is accepted only with length 0, which is an empty name.
  if (context == nullptr || inode == nullptr || (name == nullptr && name_length != 0)) {
    return kVeskError;
  }
  // The inode source is built on the context's drive_slot, not on the caller's drive index.
  CoreInodeSource inodes(context->fs_params.drive_slot);
  return QueueCreateFileCmdOn(*context, inodes, *inode, std::u16string_view(name, name_length));
}

[[nodiscard]] ResultCode QueueCreateDiffFileCmd(int32_t drive_index,
                                                const InodeRecord* diff_inode) {
  DriveContext* context = QueueContext(drive_index);
  if (context == nullptr || diff_inode == nullptr) return kVeskError;
  CoreInodeSource inodes(context->fs_params.drive_slot);
  return QueueCreateDiffFileCmdOn(*context, inodes, *diff_inode);
}

[[nodiscard]] ResultCode QueueDeleteFileCmd(int32_t drive_index, int32_t container,
                                            const InodeRecord* inode) {
  DriveContext* context = QueueContext(drive_index);
  if (context == nullptr || inode == nullptr) return kVeskError;
  // The default group_id of 0 makes the command use the volume's own group.
  return QueueDeleteFileCmdOn(*context, container, *inode);
}

[[nodiscard]] ResultCode QueueDeleteFileByIdCmd(int32_t drive_index, int64_t file_id,
                                                const Guid& guid) {
  DriveContext* context = QueueContext(drive_index);
  if (context == nullptr) return kVeskError;
  return QueueDeleteFileByIdCmdOn(*context, file_id, guid);
}

[[nodiscard]] ResultCode DropWaitingRenames(int32_t drive_index, const Guid& file, bool* had_any) {
  *had_any = false;
  DriveContext* context = QueueContext(drive_index);
  if (context == nullptr) return kVeskError;
  return UnderQueueLock(*context, [&](CmdQueueState* queue) {
    // Only CMD_RenameFile rows of the file are dropped.
    return queue->store.DropFileCommandsOfCode(UuidToStr32(file), CMD_RenameFile, had_any);
  });
}

[[nodiscard]] ResultCode QueueRenameFileCmd(int32_t drive_index, int32_t container,
                                            const InodeRecord* inode, const char16_t* new_name,
                                            uint32_t name_length) {
  DriveContext* context = QueueContext(drive_index);
  if (context == nullptr || inode == nullptr || (new_name == nullptr && name_length != 0)) {
    return kVeskError;
  }
  CoreInodeSource inodes(context->fs_params.drive_slot);
  return QueueRenameFileCmdOn(*context, inodes, container, *inode,
                              std::u16string_view(new_name, name_length));
}

[[nodiscard]] ResultCode QueueSetVeskFlagsCmd(int32_t drive_index, int32_t container,
                                              const InodeRecord* inode, int32_t flags,
                                              int32_t clear_flag, int32_t diff_file) {
  DriveContext* context = QueueContext(drive_index);
  if (context == nullptr || inode == nullptr) return kVeskError;
  return QueueSetVeskFlagsCmdOn(*context, container, *inode, flags, clear_flag, diff_file);
}

[[nodiscard]] ResultCode QueueFileLockCmd(int32_t drive_index, int32_t container,
                                          const InodeRecord* inode, int32_t lock) {
  DriveContext* context = QueueContext(drive_index);
  ClientState* state = GetClientState();
  // The client state is required because the lock command carries this client's id.
  if (context == nullptr || inode == nullptr || state == nullptr) return kVeskError;
  return QueueFileLockCmdOn(*context, container, *inode, lock, state->Identity().client_id);
}

[[nodiscard]] ResultCode QueueGetAclCmd(int32_t drive_index, int32_t container,
                                        const InodeRecord* inode) {
  DriveContext* context = QueueContext(drive_index);
  ClientState* state = GetClientState();
  if (context == nullptr || inode == nullptr || state == nullptr) return kVeskError;
  // The container-0 tree lock is held from reading the root through the build, because the builder
  // reads the root's record by reference.
  std::lock_guard<std::recursive_mutex> tree_guard(context->tree_locks[0]);
  const Mcb* root = context->tree_roots[0];
  // A missing root node or root record fails before anything is queued.
  if (root == nullptr || root->record == nullptr) return kVeskError;
  return QueueGetAclCmdOn(*context, container, *inode, *root->record, state->Identity());
}

[[nodiscard]] ResultCode QueueFileSecurityCmd(int32_t drive_index, int32_t container,
                                              const InodeRecord* inode, std::u16string_view path) {
  DriveContext* context = QueueContext(drive_index);
  if (context == nullptr || inode == nullptr) return kVeskError;
  // The path goes into the message as UTF-8.
  return QueueFileSecurityCmdOn(*context, container, *inode, path);
}

[[nodiscard]] ResultCode QueueFileHistoryCmd(int32_t drive_index, int32_t container,
                                             const InodeRecord* inode, std::u16string_view path) {
  DriveContext* context = QueueContext(drive_index);
  if (context == nullptr || inode == nullptr) return kVeskError;
  // Versions are read through VeskCore on the drive's slot.
  CoreInodeSource inodes(context->fs_params.drive_slot);
  return QueueFileHistoryCmdOn(*context, inodes, container, *inode, path);
}

}  // namespace vesk::client
