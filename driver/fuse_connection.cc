#include "driver/fuse_connection.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/drive_mounts.h"

namespace vesk::driver {

unsigned long FuseConnectionOf(const std::string& mount_point) {
  // The kernel's table itself, not the one tests may put in its place: the
  // number goes to the kernel.
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  unsigned long found = 0;
  for (const platform::MountEntry& entry : platform::ParseMountInfo(text.str())) {
    const size_t colon = entry.device.find(':');
    if (entry.mount_point == mount_point && colon != std::string::npos) {
      found = std::strtoul(entry.device.c_str() + colon + 1, nullptr, 10);
    }
  }
  return found;
}

bool AbortFuseConnection(unsigned long connection) {
  const std::string name = "/" + std::to_string(connection) + "/abort";
  auto write_abort = [&](const std::string& root) {
    std::ofstream abort(root + name);
    if (!abort) return false;
    abort << "1";
    abort.close();
    return !abort.fail();
  };
  if (write_abort("/sys/fs/fuse/connections")) return true;
  char folder[] = "/tmp/vesk-fusectl-XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  bool done = false;
  if (mount("fusectl", folder, "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
    done = write_abort(folder);
    umount2(folder, MNT_DETACH);
  }
  rmdir(folder);
  return done;
}

}  // namespace vesk::driver
