// Mount: a volume becomes a drive letter when the GUI program asks. The
// mount fills the drive's context, opens (and when asked or fresh, formats)
// its two containers, loads their trees, starts the command queue, merges
// the default folders, publishes the context, asks the driver for the
// letter, and only then tells the shell and asks the server for the tree.
//
// A mount that fails after the context was reset is rolled back whole: the
// slot is free again, nothing stays open, and the failure is reported to
// the GUI program ("mountFailed <letter> <code>") and in the debug log.
#ifndef VESK_CLIENT_VOLUME_VOLUME_MOUNT_H_
#define VESK_CLIENT_VOLUME_VOLUME_MOUNT_H_

#include <cstdint>
#include <string>

#include "util/result_code.h"

namespace vesk::client {

struct DriveContext;

// The container parameters the client gives a format.
inline constexpr uint32_t kFormatSuperblockSize = 4096;
inline constexpr uint32_t kFormatDirBlockSize = 512;
inline constexpr uint32_t kFormatDirBlockCount = 0x8000;
inline constexpr uint32_t kFormatInodeCount = 0x20000;
inline constexpr uint32_t kRootDirBlocks = 2;
// The root GUID of every volume's second container.
inline constexpr char kSecondRootGuid[] = "12345678-1234-1234-1234-123456789012";
// Units of the container folder field, its terminating NUL included.
inline constexpr size_t kContainerFolderUnits = 260;

// The fields of the mount command, converted (texts as received).
struct MountArgs {
  int32_t drive_no = -1;
  uint32_t group_id = 0;
  std::string group_uuid;  // 32- or 36-character form
  std::u16string group_name;
  int64_t root_id = 0;
  std::string root_uuid;
  int64_t inbox_id = 0;
  int32_t read_only = 0;
  uint32_t user_flags = 0;
  uint32_t member_right = 0;
  uint32_t group_flags = 0;
  uint32_t access_on_demand = 0;
  int32_t disk_size_mib = 0;
  std::u16string container_path;
  bool format = false;
  bool open_explorer = false;
  int32_t server_storage_gib = 0;
  uint32_t allocate_data_container_space = 0;
};

// The mount command, under VolumeLock. A slot in use (or a letter that
// still carries one of this system's volumes) is unmounted instead, and the
// command ends without mounting: the GUI program sends it again. kVeskOk
// once the drive is mounted.
[[nodiscard]] ResultCode OnCmdMount(const MountArgs& args);

// Opens the context's containers in the folder its FsParams names. With
// `format`, or when the folder holds none of the container files, formats
// them first and empties the command queue; a folder that holds some is
// never formatted unasked (a failed open then fails). Then checks the main
// container, loads both trees and records the special folders. Does not
// close what it opened on failure: the caller's rollback does.
[[nodiscard]] ResultCode OpenDiskContainers(DriveContext* context, bool format, int64_t size_bytes,
                                            uint32_t data_container_space);

// Asks the driver for the context's letter (releasing it first when the
// driver still holds it from before), announces the drive and sets its
// label. kVeskError when the driver cannot be reached or answers neither 0
// nor 1, kVeskVdiskExisting when a letter held from before is not released.
[[nodiscard]] ResultCode MountVolume(DriveContext* context);

// The tree-refresh command: asks the server for the drive's tree (all
// drives from kAllDrivesFrom on).
void OnCmdRequireUpdateLocalDirTree(int32_t drive_no, uint32_t group_id);

// The shrink command: compacts both containers of a mounted drive, under
// VolumeLock and holding a gate pass, between two reports.
void OnCmdShrinkDisk(int32_t drive_no);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_VOLUME_MOUNT_H_
