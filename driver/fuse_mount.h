// Mounting a FUSE connection at a folder, also beneath a dead mount that
// covers the folder, so that the folder goes straight from the dead mount to
// the new one and never shows the empty folder under both.
#ifndef VESK_DRIVER_FUSE_MOUNT_H_
#define VESK_DRIVER_FUSE_MOUNT_H_

#include <cstddef>
#include <string>

namespace vesk::driver {

struct FuseMountOptions {
  std::string source;   // the mount table's source ("VESKX")
  std::string subtype;  // the type is "fuse.<subtype>"
  size_t max_read = 0;
};

// Opens a FUSE connection and mounts it at `mount_point`; with `beneath`,
// under the mount on top of it (which the caller then detaches). The
// connection's descriptor, for fuse_session_mount as "/dev/fd/N", or -1
// with errno set; EINVAL or ENOSYS when this kernel cannot mount beneath.
int MountFuse(const std::string& mount_point, const FuseMountOptions& options, bool beneath);

}  // namespace vesk::driver

#endif  // VESK_DRIVER_FUSE_MOUNT_H_
