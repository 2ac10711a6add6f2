// The per-user folder where programs keep their application data.
#ifndef VESK_PLATFORM_APP_DATA_H_
#define VESK_PLATFORM_APP_DATA_H_

#include <string>

namespace vesk::platform {

// $APPDATA when it is set (the Windows variable), else
// $XDG_DATA_HOME, else $HOME/.local/share. Only absolute paths count. Empty
// when none is found.
std::string ApplicationDataPath();

// Creates `path` with mode 0700, and its missing parents; a folder that
// already exists is no error. False, with errno kept, on failure.
bool CreateFolder(const std::string& path);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_APP_DATA_H_
