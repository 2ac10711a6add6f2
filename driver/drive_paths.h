// Drive paths ("X:\dir\name", as the client names items) and the folders of
// the mounted letters. Every part of a path is checked as a drive name, so
// that a name from the server can never lead outside the letter's mount.
#ifndef VESK_DRIVER_DRIVE_PATHS_H_
#define VESK_DRIVER_DRIVE_PATHS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::driver {

inline constexpr uint32_t kDriveLetters = 26;

// The folder a letter mounts at, for a drive index 0-25 (empty when none).
std::string MountPointOfDrive(uint32_t drive);

// Splits "X:\a\b\c" (or "X:\" for the root) into the drive index and the
// parts below the root. False for anything else: no letter, a part that is
// no drive name ("", ".", "..", '/', forbidden characters, bad UTF-16, too
// long) or a name of the driver's own.
bool SplitDrivePath(std::u16string_view path, uint32_t* drive, std::string* relative);

// The path under the letter's mount of a drive path; false as above.
bool LocalPathOf(std::u16string_view path, uint32_t* drive, std::string* local);

}  // namespace vesk::driver

#endif  // VESK_DRIVER_DRIVE_PATHS_H_
