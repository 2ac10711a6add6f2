// The folders and files of the update machinery, all below the install
// folder F (the folder of the programs; VESK_INSTALL_DIR overrides it):
//
//   F/update              where a downloaded update arrives
//   F/local/update        the staged set, waiting for the updater
//   F/local/rejected      the last set that failed its check or its install
//   F/local/rollback      the replaced files while an install runs
//   F/local/install.journal   present while an install runs
//
// The driver file goes to $VESK_DRIVER_DIR (default F/drivers).
#ifndef VESK_UPDATE_UPDATE_PATHS_H_
#define VESK_UPDATE_UPDATE_PATHS_H_

#include <string>

#include "util/result_code.h"

namespace vesk::update {

inline constexpr char kUpdaterProgramName[] = "VeskUpdate";
inline constexpr char kClientProgramName[] = "VeskClient";
inline constexpr char kDriverFileName[] = "VeskFsd.sys";
inline constexpr char kShellExtensionFileName[] = "VeskSlEx.dll";

struct UpdatePaths {
  std::string install;
  std::string update;
  std::string local;
  std::string staging;
  std::string rejected;
  std::string rollback;
  std::string journal;
  std::string driver_dir;
};

// The paths for install folder `install` and driver folder `driver_dir`
// (empty: install + "/drivers").
UpdatePaths UpdatePathsFor(const std::string& install, const std::string& driver_dir);

// The paths of this run: VESK_INSTALL_DIR, else the program's own folder;
// VESK_DRIVER_DIR, else F/drivers. Both must be absolute.
[[nodiscard]] ResultCode ResolveUpdatePaths(UpdatePaths* paths);

}  // namespace vesk::update

#endif  // VESK_UPDATE_UPDATE_PATHS_H_
