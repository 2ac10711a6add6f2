// Creates, deletes and renames made on the server by another device, and
// the same deletes and renames found by the tree merge: each builder checks
// the server's values and queues a work item; the handler, on the work-queue
// worker, applies the change to the container and the in-memory tree and
// tells the shell.
#ifndef VESK_CLIENT_SYNC_REMOTE_NAMESPACE_H_
#define VESK_CLIENT_SYNC_REMOTE_NAMESPACE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "client/channel/gui_handlers.h"
#include "platform/clock.h"
#include "util/vesk_util.h"

namespace vesk::client {

// Delays and bounds. A delete or rename that cannot be done now is tried
// again after kRemoteRetryDelayMs, at most the bound's number of times; the
// next tree refresh asks again for what is still different.
inline constexpr uint32_t kRemoteDeleteDelayMs = 1000;
inline constexpr uint32_t kRemoteRetryDelayMs = 1000;
inline constexpr uint32_t kRemoteRenameAttempts = 60;
inline constexpr uint32_t kRemoteDeleteAttempts = 10;
inline constexpr uint32_t kRemoteCreateAttempts = 60;
// A create whose name another server item holds here waits this many times
// for that item's delete or rename before it takes a conflict name.
inline constexpr uint32_t kRemoteCreateNameWaits = 10;

// Notification builders (the dispatcher's rows).
void OnMsgCreateFile(const MsgCreateFileArgs& args);
void OnMsgDeleteFile(const GuiMsgHead& head);
void OnMsgRenameFile(const MsgRenameFileArgs& args);

// The tree merge's builders: no own-client test.
void PostRemoteDelete(int32_t group_id, const Guid& group_guid, int32_t container, int64_t file_id,
                      const Guid& file_guid);
void PostRemoteRename(int32_t group_id, const Guid& group_guid, int64_t file_id,
                      const Guid& file_guid, std::u16string_view new_name, int64_t parent_id,
                      const Guid& parent_guid);

// The name a remote create takes when `name` is held by another file:
// "base-MMDD-HH.MM.SS.mmm.ext", with "-N" after the time for `counter` > 1.
// The base is cut so that the whole name fits the longest entry name; the
// extension (from the last '.', at most 31 units) and the suffix are kept.
std::u16string ConflictName(std::u16string_view name, const platform::LocalTime& now, int counter);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_REMOTE_NAMESPACE_H_
