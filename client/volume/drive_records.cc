/*
 * Keeps the shell extension's per-drive records in step with the volume table. AttachDriveRecords
 * resets every record and then publishes the area's pointer with a release store. The publish and
 * clear calls find a drive's record through that pointer and write it through the platform
 * writers.
 */
#include "client/volume/drive_records.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/volume_table.h"
#include "platform/shell_channels.h"

namespace vesk::client {
namespace {

// RecordOf indexes the area by drive number, so the client's drive count must equal the area's
// record count.
static_assert(kDriveCount == platform::kDriveRecordCount);

platform::VeskDriveRecord* RecordOf(int32_t drive) {
  if (!IsDriveIndex(drive)) return nullptr;
  platform::VeskDriveRecord* records =
      GetVolumeTable().drive_records.load(std::memory_order_acquire);
  return records == nullptr ? nullptr : records + drive;
}

// A fixed text field up to its NUL; the whole field when it has none.
template <typename Unit, size_t N>
std::basic_string_view<Unit> TextOf(const Unit (&field)[N]) {
  // Example: a 4-unit field holding "ab", NUL, "x" gives "ab"; a field holding "abcd" gives all
  // four units.
  size_t length = 0;
  while (length < N && field[length] != 0) ++length;
  return std::basic_string_view<Unit>(field, length);
}

}  // namespace

void AttachDriveRecords(platform::VeskDriveRecord* records) {
  std::lock_guard<std::recursive_mutex> lock(VolumeLock());
  if (records != nullptr) {
    for (int32_t i = 0; i < kDriveCount; ++i) platform::StoreDriveRecordNone(records + i);
  }
  GetVolumeTable().drive_records.store(records, std::memory_order_release);
}

void PublishDriveRecord(int32_t drive, const DriveContext& context) {
  platform::VeskDriveRecord* record = RecordOf(drive);
  if (record == nullptr) return;
  const int32_t state = (context.GroupFlags & kGroupFlagPersonal) != 0
                            ? platform::kDriveRecordPersonal
                            : platform::kDriveRecordGroup;
  // A text longer than its field is stored empty by the writer, never cut.
  platform::StoreDriveRecord(record, state,
                             static_cast<int32_t>(context.GroupID.load(std::memory_order_acquire)),
                             TextOf(context.GroupUUID), TextOf(context.fs_params.container_folder));
}

void ClearDriveRecord(int32_t drive) {
  platform::VeskDriveRecord* record = RecordOf(drive);
  if (record == nullptr) return;
  platform::StoreDriveRecordNone(record);
}

}  // namespace vesk::client
