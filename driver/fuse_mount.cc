#include "driver/fuse_mount.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::driver {
namespace {

#ifndef MOVE_MOUNT_BENEATH
constexpr unsigned kMoveMountBeneath = 0x00000200;
#else
constexpr unsigned kMoveMountBeneath = MOVE_MOUNT_BENEATH;
#endif

// Closes a descriptor and keeps errno.
void CloseKeepingErrno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

bool SetOption(int context, const char* key, const std::string& value) {
  return syscall(SYS_fsconfig, context, FSCONFIG_SET_STRING, key, value.c_str(), 0) == 0;
}

}  // namespace

int MountFuse(const std::string& mount_point, const FuseMountOptions& options, bool beneath) {
  const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) return -1;
  // A mount made apart first and then moved into place: the old mount(2)
  // way mounts only on top, and libfuse's own first looks at the folder,
  // which fails on a dead mount.
  const int context = static_cast<int>(syscall(SYS_fsopen, "fuse", FSOPEN_CLOEXEC));
  if (context < 0) {
    CloseKeepingErrno(device);
    return -1;
  }
  const bool configured =
      SetOption(context, "source", options.source) &&
      SetOption(context, "subtype", options.subtype) &&
      SetOption(context, "fd", std::to_string(device)) && SetOption(context, "rootmode", "40000") &&
      SetOption(context, "user_id", std::to_string(getuid())) &&
      SetOption(context, "group_id", std::to_string(getgid())) &&
      SetOption(context, "max_read", std::to_string(options.max_read)) &&
      syscall(SYS_fsconfig, context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
  const int mount = configured ? static_cast<int>(syscall(SYS_fsmount, context, FSMOUNT_CLOEXEC,
                                                          MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV))
                               : -1;
  CloseKeepingErrno(context);
  if (mount < 0) {
    CloseKeepingErrno(device);
    return -1;
  }
  const unsigned flags = MOVE_MOUNT_F_EMPTY_PATH | (beneath ? kMoveMountBeneath : 0u);
  const bool moved = syscall(SYS_move_mount, mount, "", AT_FDCWD, mount_point.c_str(), flags) == 0;
  // Unplaced, the mount goes with its descriptor.
  CloseKeepingErrno(mount);
  if (!moved) {
    CloseKeepingErrno(device);
    return -1;
  }
  return device;
}

}  // namespace vesk::driver
