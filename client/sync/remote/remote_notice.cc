/*
 * Filters each incoming server notice before it becomes work. NoticeDrive runs its checks in a
 * fixed order: the sender, then the group-to-drive mapping, then FileID 0, then the container.
 * Only a notice that passes every check bumps its drive's atomic counter. NoticesTaken reads that
 * counter, and callers compare two readings for a change rather than using the value itself.
 * GuidOrZero and CheckNoticeName are the helpers for the ids and names that notices carry.
 */
#include "client/sync/remote/remote_notice.h"

#include <atomic>
#include <cstring>

#include "client/common/guid_text.h"
#include "client/volume/drive_index.h"
#include "client/volume/entry_name.h"
#include "client/volume/volume_table.h"
#include "platform/debug_log.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "RemoteNotice";

// Per drive slot; only ever counted up (wrapping), compared for change.
std::atomic<uint32_t> g_notices_taken[kDriveCount];

}  // namespace

bool IsOwnClientChange(std::string_view client_uuid) {
  Guid sender{};
  // A text that does not parse counts as another client's, so the notice goes on to the drive
  // checks.
  if (!UuidFromStr(client_uuid, &sender)) return false;
  ClientState* state = GetClientState();
  // Without client state there is no identity to compare against, so the change is treated as
  // foreign.
  if (state == nullptr) return false;
  const Guid own = state->Identity().client_uuid;
  // Compares the raw 16 bytes of both GUIDs.
  return std::memcmp(&sender, &own, sizeof(own)) == 0;
}

int32_t DriveOfGroup(int32_t group_id) {
  // Group 0 is rejected before any lookup.
  if (group_id == 0) return kNoDrive;
  const int32_t drive = GetDriveIndexByGroupId(static_cast<uint32_t>(group_id));
  // Only an index that IsDriveIndex accepts is returned, so callers can index per-drive arrays
  // such as g_notices_taken with it.
  return IsDriveIndex(drive) ? drive : kNoDrive;
}

int32_t NoticeDrive(const GuiMsgHead& head, const char* what) {
  if (IsOwnClientChange(head.client_uuid)) return kNoDrive;
  const int32_t drive = DriveOfGroup(head.group_id);
  if (drive == kNoDrive) {
    platform::DebugTrace(kTag, "%s of file %lld for group %d: no drive", what,
                         static_cast<long long>(head.file_id), head.group_id);
    return kNoDrive;
  }
  if (head.file_id == 0) {
    platform::DebugOutput(kTag, "%s with FileID 0 dropped", what);
    return kNoDrive;
  }
  if (head.container_id != kMainContainer && head.container_id != kDiffContainer) {
    platform::DebugOutput(kTag, "%s for container %d dropped", what, head.container_id);
    return kNoDrive;
  }
  // Counted only after every check, so dropped notices never move the counter; the add wraps at
  // 2^32.
  g_notices_taken[drive].fetch_add(1);
  return drive;
}

uint32_t NoticesTaken(int32_t drive) {
  return IsDriveIndex(drive) ? g_notices_taken[drive].load() : 0;
}

Guid GuidOrZero(std::string_view text) {
  Guid guid{};
  // On a failed parse the result is reset to all-zero, whatever the parse left in it.
  if (!UuidFromStr(text, &guid)) guid = Guid{};
  return guid;
}

bool CheckNoticeName(std::u16string_view name, const char* what) {
  if (IsValidEntryName(name)) return true;
  platform::DebugOutput(kTag, "%s with a name no entry can carry dropped", what);
  return false;
}

}  // namespace vesk::client
