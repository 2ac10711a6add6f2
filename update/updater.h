// VeskUpdate's work: wait until the programs of the system have ended,
// install the staged set (checked first, as one transaction), then start the
// client again, or ask for a system restart when the driver or the shell
// extension was replaced (and start the client when the restart is refused).
#ifndef VESK_UPDATE_UPDATER_H_
#define VESK_UPDATE_UPDATER_H_

#include <cstdint>

namespace vesk::update {

// Held by the running updater: a second one waits until it is gone.
inline constexpr char kUpdaterGuardName[] = "VeskClientExitEvent";
// The programs the updater waits for, in this order, by their readiness
// objects, each with its waiting line.
inline constexpr const char* kAwaitedPrograms[][2] = {
    {"veskairreadymutex", "Air is running. Cant update"},
    {"veskpythonreadymutex", "Py is running. Cant update"},
    {"veskexereadymutex", "Exe  is running. Cant update"},
};
// Shown when a restart is needed.
inline constexpr char kRestartText[] = "澄岚完成升级，必须重新启动系统才能生效。";
inline constexpr char kRestartCaption[] = "澄岚升级提示";
// The client is started with this argument.
inline constexpr char kStartedByUpdaterArgument[] = "/startbyupdater";

struct UpdaterOptions {
  // How long to wait in all for the programs (and for another updater).
  uint32_t wait_limit_ms = 10 * 60 * 1000;
  // How often to look whether they are gone.
  uint32_t poll_ms = 1000;
};

// The updater's whole run; returns the process's exit code: 0, or 1 when
// the install folder cannot be told.
int RunUpdater(const UpdaterOptions& options);

// The wait limit from VESK_UPDATE_WAIT_SECONDS, else the default.
UpdaterOptions UpdaterOptionsFromEnvironment();

}  // namespace vesk::update

#endif  // VESK_UPDATE_UPDATER_H_
