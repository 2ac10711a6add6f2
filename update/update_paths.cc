/*
 * Derives every update folder and file from one install folder, taken from VESK_INSTALL_DIR or
 * else the program's own folder, with the driver folder from VESK_DRIVER_DIR, and refuses any
 * relative result.
 */
#include "update/update_paths.h"

#include <stdlib.h>

#include "platform/process.h"

namespace vesk::update {

UpdatePaths UpdatePathsFor(const std::string& install, const std::string& driver_dir) {
  UpdatePaths p;
  p.install = install;
  p.update = install + "/update";
  p.local = install + "/local";
  p.staging = p.local + "/update";
  p.rejected = p.local + "/rejected";
  p.rollback = p.local + "/rollback";
  p.journal = p.local + "/install.journal";
  // An empty driver folder falls back below the install folder, e.g. install "/opt/x" gives
  // "/opt/x/drivers".
  p.driver_dir = driver_dir.empty() ? install + "/drivers" : driver_dir;
  return p;
}

[[nodiscard]] ResultCode ResolveUpdatePaths(UpdatePaths* paths) {
  std::string install;
  const char* env = getenv("VESK_INSTALL_DIR");
  if (env != nullptr && env[0] != '\0') {
    install = env;
  } else {
    ResultCode rc = platform::OwnProgramFolder(&install);
    if (rc != kVeskOk) return rc;
  }
  while (install.size() > 1 && install.back() == '/') install.pop_back();
  const char* driver = getenv("VESK_DRIVER_DIR");
  std::string driver_dir = driver != nullptr ? driver : "";
  if (install.empty() || install.front() != '/' ||
      (!driver_dir.empty() && driver_dir.front() != '/')) {
    return kVeskError;
  }
  *paths = UpdatePathsFor(install, driver_dir);
  return kVeskOk;
}

}  // namespace vesk::update
