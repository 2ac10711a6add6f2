// VolumeTable: the process-wide table through which every part of the client
// reaches the global state, the shell extension's drive records and the 26
// drive contexts. Start-up fills it before any other thread runs; the entries
// then stay for the life of the process (only the query server sets the
// drive-record entry later, when it has mapped its area).
#ifndef VESK_CLIENT_VOLUME_VOLUME_TABLE_H_
#define VESK_CLIENT_VOLUME_VOLUME_TABLE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "client/volume/client_state.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "util/result_code.h"

namespace vesk::platform {
struct VeskDriveRecord;  // the shell extension's record of one drive letter
}

namespace vesk::client {

struct VolumeTable {
  std::atomic<ClientState*> client_state{nullptr};
  // The first of kDriveCount records in the shell extension's mapping.
  std::atomic<platform::VeskDriveRecord*> drive_records{nullptr};
  std::array<std::atomic<DriveContext*>, kDriveCount> drives{};
};

VolumeTable& GetVolumeTable();

// The global state; null before start-up made it.
ClientState* GetClientState();

// The context of `drive_index`; null outside 0 to 25 or before start-up.
DriveContext* GetDriveContext(int64_t drive_index);

// Start-up: makes the ClientState and the 26 contexts the first time (they
// are kept for the life of the process) and resets each context. The state
// is returned reset too, ready to be filled.
[[nodiscard]] ResultCode CreateVolumeTable();

// The drive index of the published volume whose GroupID is `group_id`, or
// kNoDrive. Group 0 never matches. Takes no lock.
int32_t GetDriveIndexByGroupId(uint32_t group_id);

// Held for the whole of a mount or an unmount command, so that the two never
// overlap. Recursive, like the section it stands for.
std::recursive_mutex& VolumeLock();

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_VOLUME_TABLE_H_
