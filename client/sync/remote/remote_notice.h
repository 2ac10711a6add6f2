// The checks every server notification passes before it becomes work: the
// sender is not this client, the group is one of our mounted drives, and
// the ids and names it carries are ones a drive can hold. A notification
// that fails any of them is dropped with a debug line.
#ifndef VESK_CLIENT_SYNC_REMOTE_NOTICE_H_
#define VESK_CLIENT_SYNC_REMOTE_NOTICE_H_

#include <cstdint>
#include <string_view>

#include "client/channel/gui_handlers.h"
#include "util/vesk_util.h"

namespace vesk::client {

// True when `client_uuid` (dashed) is this client's own UUID: the change
// came from us and is already applied. A malformed text is not ours.
bool IsOwnClientChange(std::string_view client_uuid);

// The drive of a notification about one file, or kNoDrive when it is to be
// dropped: our own change, a group not mounted, a FileID of 0 (a lookup by
// 0 finds files the server does not know yet), a container other than 0
// or 1. `what` names the notification in the debug line.
int32_t NoticeDrive(const GuiMsgHead& head, const char* what);

// How many notifications drive `drive` has taken so far (0 for an index
// out of range). A tree answer read while this moved may be older than a
// change already applied here: a refresh compares it across its request.
uint32_t NoticesTaken(int32_t drive);

// The drive of `group_id`, or kNoDrive; for the callers without a head.
int32_t DriveOfGroup(int32_t group_id);

// The 16-byte form of a dashed GUID text; zero for an empty or malformed one.
Guid GuidOrZero(std::string_view text);

// False (with a debug line) for a name a drive entry cannot carry.
bool CheckNoticeName(std::u16string_view name, const char* what);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_REMOTE_NOTICE_H_
