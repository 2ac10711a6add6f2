// Drive index: the drive letter minus 'A'. The same number is the VeskCore
// volume slot of the drive.
#ifndef VESK_CLIENT_VOLUME_DRIVE_INDEX_H_
#define VESK_CLIENT_VOLUME_DRIVE_INDEX_H_

#include <cstdint>

namespace vesk::client {

inline constexpr int32_t kDriveCount = 26;  // indexes 0 to 25
// The answer of a lookup that finds no drive.
inline constexpr int32_t kNoDrive = 99;
// An index at or above this means "all drives" to the unmount command and
// the tree refresh; callers pass kNoDrive.
inline constexpr int32_t kAllDrivesFrom = 27;

inline constexpr bool IsDriveIndex(int64_t index) { return index >= 0 && index < kDriveCount; }

inline constexpr char DriveLetter(int32_t index) { return static_cast<char>('A' + index); }

// VeskCore container numbers of a volume.
inline constexpr int32_t kMainContainer = 0;
inline constexpr int32_t kDiffContainer = 1;

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_DRIVE_INDEX_H_
