// The functions through which a volume's two command threads reach the rest
// of the client: the sender that carries a command to the GUI program and
// back, the report of a command the server refused, and the owners of the
// server's answers (lock answers, access entries, version collisions,
// transfers).
//
// The table is filled once at start-up, before any volume is mounted (the
// client's wiring installs SendToGui on control1 and the owners' functions);
// tests install scripted ones. An unset entry does nothing: an unset sender
// fails every send, an unset release check allows the release, an unset
// transfer check says "not now".
#ifndef VESK_CLIENT_SYNC_QUEUE_HOOKS_H_
#define VESK_CLIENT_SYNC_QUEUE_HOOKS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/records.h"
#include "util/result_code.h"

namespace vesk::client {

struct QueueHooks {
  // Sends one serialised command and waits for the reply, which replaces
  // *reply. kVeskOk when a reply came.
  std::function<ResultCode(const void* request, size_t length, std::string* reply)> send;
  // Tells the user that the server refused the command of `file_name` on
  // drive `drive` (error code of VeskCmdFileError).
  std::function<void(int32_t drive, int32_t error_code, const std::u16string& file_name)>
      report_file_error;

  // Server locks: the answer to a take; whether a queued release is still
  // wanted; the answer to a release.
  std::function<void(int64_t locker_id, int64_t file_id)> signal_lock_reply;
  std::function<bool(int32_t drive, int64_t file_id, uint32_t inode_no)> can_release_server_lock;
  std::function<void(int32_t drive, uint32_t inode_no, int64_t file_id)> clear_server_lock;
  // One entry of an access-list answer (group GUID in the dashed form).
  std::function<void(int32_t group_id, const std::string& group_uuid, int64_t file_id,
                     int32_t access)>
      post_set_access;
  // The server holds a newer version of the master of diff inode `diff_inode_no`.
  std::function<void(int32_t drive, uint32_t diff_inode_no, int32_t server_version)>
      process_collision;
  // Transfers: whether the master's data moves now, and the hand-over of a
  // diff inode the server has just accepted.
  std::function<bool(int32_t drive, uint32_t master_inode_no)> should_transfer_now;
  std::function<void(int32_t drive, core::InodeRecord* diff_inode, bool download)> queue_transfer;
  // Peers and the GUI program drop what they hold of server file `file_id`
  // (its first `length` bytes); the download thread looks at its list again.
  std::function<void(int32_t drive, int64_t file_id, int64_t length)> peer_remove_request;
  std::function<void()> wake_downloads;
  // Asks for a refresh of the drive's tree from the server's, when the drive
  // may hold what the server does not: the item of a rename the server
  // refused or whose notice was not applied, a create refused because its
  // folder is gone, a notice that found no folder here, an item taken out of
  // a folder the server deleted that the server may keep elsewhere.
  std::function<void(int32_t drive, uint32_t group_id)> request_tree_refresh;
};

// Replaces the table. Threads that are using the old one keep it until they
// are done with it.
void SetQueueHooks(QueueHooks hooks);
// The table in force (never null).
std::shared_ptr<const QueueHooks> GetQueueHooks();

// Asks for a refresh of drive `drive`'s tree (volume `group_id`) through the
// table in force; nothing when it has no such hook.
void RequestTreeRefresh(int32_t drive, uint32_t group_id);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_QUEUE_HOOKS_H_
