/*
 * Stores a volume label through the FUSE channel, accepting only a bare drive root and turning the
 * channel's errno answer into a LabelResult.
 */
#include "client/app/mount_drive_shell.h"

#include <cerrno>
#include <string>

#include "driver/drive_paths.h"

namespace vesk::client {

platform::LabelResult MountDriveShell::SetVolumeLabel(std::u16string_view root,
                                                      std::u16string_view label) {
  uint32_t drive = 0;
  std::string relative;
  if (!driver::SplitDrivePath(root, &drive, &relative) || !relative.empty()) {
    return platform::LabelResult::kAccessDenied;  // no volume root: retrying will not help
  }
  switch (channel_.SaveLabel(drive, label)) {
    case 0:
      return platform::LabelResult::kOk;
    case EACCES:
    case EPERM:
      return platform::LabelResult::kAccessDenied;
    // Every other nonzero errno becomes kFailed.
    default:
      return platform::LabelResult::kFailed;
  }
}

}  // namespace vesk::client
