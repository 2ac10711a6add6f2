/*
 * Moves a downloaded update from the update folder into staging, checks the staged set, copies its
 * updater next to the client and starts it. Each public step resolves the paths itself and returns
 * false, with a log line, when they cannot be resolved. CheckStagedUpdate chains the steps at
 * start-up; OnCmdUpdateClient chains them on the GUI's command.
 */
#include "client/app/update_staging.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "client/app/main_window.h"
#include "platform/debug_log.h"
#include "platform/process.h"
#include "update/folder_ops.h"
#include "update/install.h"
#include "update/update_paths.h"
#include "update/update_set.h"

namespace vesk::client {
namespace {

namespace fs = std::filesystem;

constexpr char kTag[] = "update";

bool Paths(update::UpdatePaths* paths) {
  if (update::ResolveUpdatePaths(paths) == kVeskOk) return true;
  platform::DebugOutput(kTag, "the program's folder cannot be told");
  return false;
}

// Checks the staged set; one that fails goes to local/rejected.
bool CheckStagedSet(const update::UpdatePaths& paths, std::vector<update::SetFile>* files) {
  const update::SetCheck check = update::VerifyUpdateSet(paths.staging, files);
  if (check == update::SetCheck::kOk) return true;
  // An empty staging folder is not a fault and stays where it is; any other failed check moves the
  // staged set to rejected.
  if (check != update::SetCheck::kEmpty) {
    platform::DebugOutput(kTag, "staged update refused: %s", update::SetCheckText(check));
    update::RejectSet(paths, paths.staging);
  }
  return false;
}

bool CopyUpdaterOut(const update::UpdatePaths& paths, const std::vector<update::SetFile>& files) {
  for (const update::SetFile& f : files) {
    if (f.path != update::kUpdaterProgramName) continue;
    const std::string target = paths.install + "/" + update::kUpdaterProgramName;
    // The updater is written under a suffixed name, made executable, then renamed over the target.
    // On any failure the partial file is removed and the updater in place is kept.
    const std::string fresh = target + update::kNewFileSuffix;
    // The copy is checked against the list as it is made, so what runs is
    // what was checked.
    if (update::CopyFileChecked(paths.staging + "/" + f.path, fresh, &f.digest) != kVeskOk ||
        ::chmod(fresh.c_str(), 0755) != 0 || std::rename(fresh.c_str(), target.c_str()) != 0) {
      platform::DebugOutput(kTag, "cannot copy the updater out");
      std::error_code ec;
      fs::remove(fresh, ec);
      return false;
    }
    // Syncs the folder so the rename is on disk before the updater is started.
    update::SyncFolder(paths.install);
    return true;
  }
  return true;  // no updater in the set: the one in place is used
}

}  // namespace

bool StageUpdate() {
  update::UpdatePaths paths;
  if (!Paths(&paths)) return false;
  std::error_code ec;
  fs::create_directories(paths.update, ec);
  // With nothing waiting, a set staged earlier is left untouched.
  if (update::FolderIsEmpty(paths.update)) return false;
  fs::create_directories(paths.staging, ec);
  // Staging is emptied first so files of an earlier update do not mix with the new set.
  update::EmptyFolder(paths.staging);
  update::MoveFolderContents(paths.update, paths.staging);
  update::SyncFolder(paths.update);
  update::SyncFolder(paths.staging);
  return true;
}

bool MoveUpdater() {
  update::UpdatePaths paths;
  if (!Paths(&paths)) return false;
  std::vector<update::SetFile> files;
  return CheckStagedSet(paths, &files) && CopyUpdaterOut(paths, files);
}

bool StartUpdater() {
  update::UpdatePaths paths;
  if (!Paths(&paths)) return false;
  platform::Process updater;
  if (platform::Process::StartFrom(paths.install, update::kUpdaterProgramName, {},
                                   /*shown=*/false, &updater) != kVeskOk) {
    platform::DebugOutput(kTag, "cannot start the updater");
    return false;
  }
  return true;  // not waited for: it waits for this client to end
}

bool CheckStagedUpdate() {
  update::UpdatePaths paths;
  if (!Paths(&paths)) return false;
  // An unfinished install takes precedence: nothing is staged and the updater in place finishes
  // it.
  if (update::InstallPending(paths)) {
    platform::DebugOutput(kTag, "an install was left unfinished; the updater finishes it");
    return StartUpdater();
  }
  if (!StageUpdate()) return false;
  return MoveUpdater() && StartUpdater();
}

void OnCmdUpdateClient() {
  // The result is ignored: with nothing new in the update folder, MoveUpdater still checks a set
  // staged earlier.
  StageUpdate();
  if (!MoveUpdater()) {
    platform::DebugOutput(kTag, "no update to install; the client runs on");
    return;
  }
  if (!StartUpdater()) return;
  // The client closes only once the updater has started.
  CloseMainDialog();
}

}  // namespace vesk::client
