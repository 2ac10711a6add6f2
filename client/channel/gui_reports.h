// The client's own reports to the GUI program: status reports, file errors
// met while answering the driver, the growth of a file during a write, and
// the release of a drive asked for from the shell. Each is built, sent on
// control1, and forgotten: neither the reply nor the send's result is looked
// at, so a report that cannot be delivered is lost.
//
// The builders return the serialised message, so that what travels can be
// checked byte for byte; the senders find the drive in the volume table,
// build, send, and swallow every failure.
#ifndef VESK_CLIENT_CHANNEL_GUI_REPORTS_H_
#define VESK_CLIENT_CHANNEL_GUI_REPORTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"
#include "util/vesk_util.h"

namespace vesk::client {

// What a report needs of a drive: its group, as its DriveContext holds it
// (the GUID text in the dashed form).
struct ReportDrive {
  int32_t group_id = 0;
  std::string group_uuid;
};

// Error codes of VeskCmdFileError.
inline constexpr int32_t kFileErrorNotReachable = 9;
inline constexpr int32_t kFileErrorNoSpace = 12;

// Builders. `drive` null means "no drive".
std::string BuildStatusMsg(const ReportDrive* drive, int32_t status,
                           std::optional<std::u16string_view> text);
std::string BuildFileErrorMsg(const ReportDrive* drive, int32_t error_code,
                              std::u16string_view file_name);
std::string BuildExtendFileMsg(const ReportDrive& drive, int64_t file_id, const Guid& file_guid,
                               int64_t offset, int32_t length);
std::string BuildUnmountMsg(int drive_index, const ReportDrive& drive);

// Senders. `drive` is a drive index 0 to 25 of a mounted drive, or -1 for
// none where the report allows it; any other index sends nothing (a drive
// that is not mounted has no group to name). The two senders that run on
// driver-request threads (file error, extend file) give up after the short
// GuiChannelTimeouts::driver_thread_budget_ms instead of waiting up to the
// channel's 95 s, so a slow GUI program never holds a driver request.
void SendStatusMsg(int drive, int32_t status, std::optional<std::u16string_view> text);
// `file_name` is the tree node's name (its stored characters).
void SendFileErrorMsg(int drive, int32_t error_code, std::u16string_view file_name);
void SendExtendFileMsg(int drive, const core::InodeRecord& inode, int64_t offset, int32_t length);
// Also for a drive not mounted here (group 0, no GUID): the shell's release
// of a drive the GUI program may still hold as mounted.
void SendUnmountMsg(int drive);

}  // namespace vesk::client

#endif  // VESK_CLIENT_CHANNEL_GUI_REPORTS_H_
