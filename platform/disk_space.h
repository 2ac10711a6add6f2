// Free space of the file system that holds a folder, as the calling user may
// use it. Tests replace the probe so that they can set any figure.
#ifndef VESK_PLATFORM_DISK_SPACE_H_
#define VESK_PLATFORM_DISK_SPACE_H_

#include <cstdint>
#include <string_view>

#include "util/result_code.h"

namespace vesk::platform {

// Asks the file system of `folder` (UTF-16) for the bytes free to the
// caller. kVeskError when the folder cannot be asked.
using DiskSpaceProbe = ResultCode (*)(std::u16string_view folder, uint64_t* free_bytes);

// The probe in force: statvfs unless SetDiskSpaceProbe installed another.
[[nodiscard]] ResultCode FreeBytesForCaller(std::u16string_view folder, uint64_t* free_bytes);

// Installs `probe`; nullptr restores statvfs.
void SetDiskSpaceProbe(DiskSpaceProbe probe);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_DISK_SPACE_H_
