/*
 * Reads the kernel's mount table, takes the FUSE connection number of the topmost mount at a
 * folder from the minor part of its device, and aborts that connection by writing "1" to its abort
 * file. Where the fusectl file system is not mounted at its usual place, it is mounted briefly in
 * a fresh temporary folder.
 */
#include "driver/fuse_connection.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/drive_mounts.h"

namespace vesk::driver {

std::vector<platform::MountEntry> KernelMountTable() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return platform::ParseMountInfo(text.str());
}

unsigned long ConnectionOfDevice(const std::string& device) {
  const size_t colon = device.find(':');
  // "0:52" gives 52; a device with no colon, or no digits after it, gives 0.
  return colon == std::string::npos ? 0 : std::strtoul(device.c_str() + colon + 1, nullptr, 10);
}

unsigned long FuseConnectionOf(const std::string& mount_point) {
  const std::vector<platform::MountEntry> table = KernelMountTable();
  const platform::MountEntry* top = platform::TopmostAt(table, mount_point);
  return top == nullptr ? 0 : ConnectionOfDevice(top->device);
}

bool AbortFuseConnection(unsigned long connection) {
  const std::string name = "/" + std::to_string(connection) + "/abort";
  auto write_abort = [&](const std::string& root) {
    std::ofstream abort(root + name);
    if (!abort) return false;
    abort << "1";
    // The write is flushed on close, so a failed write shows only after it.
    abort.close();
    return !abort.fail();
  };
  if (write_abort("/sys/fs/fuse/connections")) return true;
  char folder[] = "/tmp/vesk-fusectl-XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  bool done = false;
  if (mount("fusectl", folder, "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
    done = write_abort(folder);
    // Detached before rmdir, so that the folder is no longer a mount point when it is removed.
    umount2(folder, MNT_DETACH);
  }
  rmdir(folder);
  return done;
}

}  // namespace vesk::driver
