// Installing a checked update set as one transaction, so that a crash or a
// kill at any moment leaves either the old files or the new ones, never a
// mix once the next run has finished:
//
//   prepare   the journal (state "prepare") names every target; each new
//             file is copied, digest checked and synced beside its target
//             as "<target>.vesk-new"; each old file is linked (or copied)
//             into local/rollback
//   commit    the journal is rewritten with state "commit"
//   apply     each new file is renamed over its target
//   finish    the set folder is emptied, local/rollback removed, and the
//             journal removed last
//
// A run that finds a journal finishes what the last one began: "prepare" is
// undone, "commit" is applied again (a target whose new file is gone has
// been replaced already), "rollback" puts the old files back. The journal
// is always replaced whole (written aside, synced, renamed).
#ifndef VESK_UPDATE_INSTALL_H_
#define VESK_UPDATE_INSTALL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "update/update_paths.h"
#include "update/update_set.h"
#include "util/result_code.h"

namespace vesk::update {

// The suffix of a file written beside its target before it replaces it.
inline constexpr char kNewFileSuffix[] = ".vesk-new";

// True when an install is unfinished (its journal is there).
bool InstallPending(const UpdatePaths& paths);

// Installs `files` (as VerifyUpdateSet gave them) from `set_folder`. Each
// file goes to the install folder under its path; the driver file also to
// the driver folder. *restart_needed tells whether the driver or the shell
// extension was replaced. On failure the old files are back and the set is
// left where it is. kVeskItemExisted when an unfinished install must be
// recovered first.
[[nodiscard]] ResultCode InstallSet(const UpdatePaths& paths, const std::string& set_folder,
                                    const std::vector<SetFile>& files, bool* restart_needed);

// Finishes or undoes the install a previous run left. kVeskItemNotExisted
// when there was none; kVeskOk otherwise, with *installed telling whether
// the new files are in place (and *restart_needed as above); a set whose
// install was undone after a failure goes to local/rejected. A journal
// that cannot be read is moved into local/rejected (kVeskError).
[[nodiscard]] ResultCode RecoverInstall(const UpdatePaths& paths, bool* installed,
                                        bool* restart_needed);

// Moves the set in `set_folder` into local/rejected, replacing what was
// there.
void RejectSet(const UpdatePaths& paths, const std::string& set_folder);

// Tests only: `hook` is called after each step of InstallSet, with the step
// ("prepared" after each file, "committed", "applied" after each file) and
// the file's index. nullptr removes it.
using InstallStepHook = void (*)(const char* step, size_t index);
void SetInstallStepHookForTesting(InstallStepHook hook);

}  // namespace vesk::update

#endif  // VESK_UPDATE_INSTALL_H_
