// The shell extension's drive records: one per drive letter in the shared
// drive-and-query area, which tell the extension which drives are the
// client's. The query server attaches the area at start-up, before anything
// can mount; the mount and every unmount write the records under VolumeLock
// (one writer at a time); readers in any process take no lock (see
// platform/shell_channels.h).
#ifndef VESK_CLIENT_VOLUME_DRIVE_RECORDS_H_
#define VESK_CLIENT_VOLUME_DRIVE_RECORDS_H_

#include <cstdint>

namespace vesk::platform {
struct VeskDriveRecord;
}

namespace vesk::client {

struct DriveContext;

// Sets all 26 records (kDriveCount of them at `records`) to none and makes
// them the table's drive records. The area must stay mapped for the rest of
// the process: writers keep using it until the process ends.
void AttachDriveRecords(platform::VeskDriveRecord* records);

// A mounted drive: state (personal or group, from GroupFlags), GroupID,
// GroupUUID text and container folder, then mounted = 1. Caller holds
// VolumeLock. Does nothing when no records are attached.
void PublishDriveRecord(int32_t drive, const DriveContext& context);

// Back to none (mounted = 0 first). Caller holds VolumeLock. Does nothing
// when no records are attached.
void ClearDriveRecord(int32_t drive);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_DRIVE_RECORDS_H_
