// The remaining notifications about single files (server flags, access
// list, a newer version) and the GUI program's drive settings (net speed,
// label, read-only), plus the media-file test that decides whether content
// is fetched ahead.
#ifndef VESK_CLIENT_SYNC_REMOTE_SETTINGS_H_
#define VESK_CLIENT_SYNC_REMOTE_SETTINGS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/channel/gui_handlers.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::client {

// A newer version is asked for again after this delay, at most this often;
// the next tree refresh asks again after that.
inline constexpr uint32_t kRemoteVersionRetryMs = 2000;
inline constexpr uint32_t kRemoteVersionAttempts = 30;
// Net speeds from this on fetch content ahead; slower ones on demand.
inline constexpr int32_t kFastNetSpeed = 66;
// Units of the group name kept, and of the volume label set from it.
inline constexpr size_t kMaxGroupNameUnits = 63;
inline constexpr size_t kMaxVolumeLabelUnits = 31;
// Diff-file request types.
inline constexpr int32_t kDiffRequestFull = 1;
inline constexpr int32_t kDiffRequestAfterVersion = 2;

// The request for a file's newer content (owned by the diff code); kVeskOk
// when it was queued.
using FileDiffsRequest =
    std::function<ResultCode(int32_t drive, int64_t file_id, const Guid& guid,
                             int32_t local_version, int32_t request_type, uint32_t inode_no)>;
// Installs the request (at start-up; tests install fakes). Unset: every
// request fails and is retried within the bound.
void SetFileDiffsRequest(FileDiffsRequest request);

// One file of a request for several.
struct VersionWanted {
  int64_t file_id = 0;
  Guid guid{};
  int32_t local_version = 0;
  uint32_t inode_no = 0;
};
// The request for the newer content of several files of one drive, of one
// request type, sent as one: one result per file, in order (kVeskOk when
// its content was queued).
using FileDiffsBatchRequest = std::function<std::vector<ResultCode>(
    int32_t drive, int32_t request_type, const std::vector<VersionWanted>& files)>;
// Installs it. Unset: every notice asks on its own.
void SetFileDiffsBatchRequest(FileDiffsBatchRequest request);
// A notice takes along at most this many due notices of the same drive,
// each round trip being per request, not per file.
inline constexpr size_t kVersionBatchLimit = 32;

// Notification builders.
void OnMsgSetVeskFlags(const MsgSetVeskFlagsArgs& args);
void OnMsgSetAcl(int32_t group_id, const std::string& group_uuid);
void OnMsgSetVersion(const MsgSetVersionArgs& args);
// The tree merge's builder: no own-client test.
void PostRemoteSetVersion(int32_t group_id, const Guid& group_guid, int64_t file_id,
                          const Guid& file_guid, int32_t version, int64_t size);

// Queues a request for the drive's whole access list. kVeskError when the
// group has no drive or the command cannot be queued.
[[nodiscard]] ResultCode RequestVolumeAcl(int32_t group_id, std::string_view group_uuid);
// One entry of the access-list answer (the memory-queue thread's hook).
void PostSetAccess(int32_t group_id, const std::string& group_uuid, int64_t file_id,
                   int32_t access);

// The GUI program's settings commands.
void OnCmdTellNetSpeed(int32_t net_speed);
void OnCmdSetDriveLabel(int32_t group_id, const std::u16string& group_name);
void OnCmdSetGroupReadonly(int32_t group_id, int32_t read_only);

// True when the text after the last '.' of `name` is a media extension
// (any case).
bool IsMediaFile(std::u16string_view name);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_REMOTE_SETTINGS_H_
