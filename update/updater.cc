/*
 * Runs one update: resolves the paths, takes a named guard so that one updater works at a time,
 * and waits for the awaited programs' readiness objects to disappear, all under one shared
 * Deadline. It then lets RecoverInstall deal with an interrupted install, picks the staged set or,
 * when staging is empty, the arrival folder, verifies it and installs it, rejecting a set that
 * fails either step. Finally it asks for a system restart when recovery or the install needs one,
 * or else starts the client again.
 */
#include "update/updater.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/process.h"
#include "platform/readiness.h"
#include "platform/system_restart.h"
#include "update/folder_ops.h"
#include "update/install.h"
#include "update/update_paths.h"
#include "update/update_set.h"

namespace vesk::update {
namespace {

constexpr char kTag[] = "VeskUpdate";

// Measures one limit from construction on the clock's tick count; TakeGuard and WaitForPrograms
// share one instance, so time spent on the guard shortens the wait for the programs.
class Deadline {
 public:
  explicit Deadline(uint32_t ms) : end_(platform::GetClock().TickCount64() + ms) {}
  bool Passed() const { return platform::GetClock().TickCount64() >= end_; }

 private:
  uint64_t end_;
};

// Takes the updater's guard, waiting while another updater holds it.
bool TakeGuard(const UpdaterOptions& options, const Deadline& deadline,
               platform::ReadinessObject* guard) {
  platform::DebugOutput(kTag, "[VeskUpdate.exe] Checking VeskClient Exit Status.");
  for (;;) {
    const ResultCode rc = platform::ReadinessObject::Acquire(kUpdaterGuardName, guard);
    if (rc == kVeskOk) return true;
    // Only kVeskItemExisted, another holder, is retried; any other failure or a passed deadline
    // gives up.
    if (rc != kVeskItemExisted || deadline.Passed()) return false;
    platform::GetClock().SleepMs(options.poll_ms);
    platform::DebugOutput(kTag,
                          "[VeskUpdate.exe] VeskUpdate.exe is waiting for VeskClient.exe to exit.");
  }
}

// Waits until none of the programs runs; false when the limit passed first.
bool WaitForPrograms(const UpdaterOptions& options, const Deadline& deadline) {
  for (const auto& program : kAwaitedPrograms) {
    // Programs are awaited one after another in list order; one that starts again after its turn
    // is not looked at again.
    while (platform::ReadinessObjectExists(program[0])) {
      platform::DebugOutput(kTag, "%s", program[1]);
      if (deadline.Passed()) return false;
      platform::GetClock().SleepMs(options.poll_ms);
    }
  }
  return true;
}

// A failure to start is only logged; the updater still exits 0.
void StartClient(const UpdatePaths& paths) {
  platform::DebugOutput(kTag, "[VeskUpdate3] Updating vesk");
  platform::Process client;
  if (platform::Process::StartFrom(paths.install, kClientProgramName, {kStartedByUpdaterArgument},
                                   /*shown=*/true, &client) != kVeskOk) {
    platform::DebugOutput(kTag, "[VeskUpdate3] Cant load VeskClient.exe");
  }
  // The client runs on by itself.
}

// The restart when one is needed; never forced, and when it does not
// happen the client is started so that the user is not left without one.
void RestartOrStartClient(const UpdatePaths& paths, bool restart_needed) {
  if (restart_needed) {
    platform::SystemRestart& restart = platform::GetSystemRestart();
    restart.ShowMessage(kRestartText, kRestartCaption);
    // When the restart request is accepted the client is not started.
    if (restart.RequestRestart()) return;
    platform::DebugOutput(kTag, "restart refused; the client is started");
  }
  StartClient(paths);
}

}  // namespace

UpdaterOptions UpdaterOptionsFromEnvironment() {
  UpdaterOptions options;
  const char* env = getenv("VESK_UPDATE_WAIT_SECONDS");
  if (env != nullptr && env[0] != '\0') {
    char* end = nullptr;
    // Only a whole decimal number of at most a day is taken, e.g. "90" gives 90000 ms, while
    // "90s", "-1" or "100000" keep the default ten minutes.
    const unsigned long seconds = strtoul(env, &end, 10);
    if (*end == '\0' && seconds <= 24 * 3600) {
      options.wait_limit_ms = static_cast<uint32_t>(seconds * 1000);
    }
  }
  return options;
}

int RunUpdater(const UpdaterOptions& options) {
  UpdatePaths paths;
  if (ResolveUpdatePaths(&paths) != kVeskOk) {
    platform::DebugOutput(kTag, "the install folder cannot be told");
    return 1;
  }
  const Deadline deadline(options.wait_limit_ms);
  platform::ReadinessObject guard;
  if (!TakeGuard(options, deadline, &guard)) {
    // The other updater installs and starts the client.
    platform::DebugOutput(kTag, "another updater still runs; nothing done");
    return 0;
  }
  if (!WaitForPrograms(options, deadline)) {
    platform::DebugOutput(kTag, "the programs did not end in time; nothing installed");
    // When the programs keep running nothing is touched, yet the client is still started and the
    // run exits 0.
    StartClient(paths);
    return 0;
  }

  std::error_code ec;
  // Its error is not checked.
  std::filesystem::create_directories(paths.staging, ec);
  bool restart_needed = false;
  bool installed = false;
  // Recovery runs before any new set is looked at, and a restart it reports is kept even if no new
  // set is installed.
  const ResultCode recovered = RecoverInstall(paths, &installed, &restart_needed);
  if (recovered != kVeskOk && recovered != kVeskItemNotExisted) {
    platform::DebugOutput(kTag, "an unfinished install could not be recovered: 0x%08X", recovered);
  }

  // The staged set wins; the arrival folder is used only when staging is empty.
  const std::string& set_folder = FolderIsEmpty(paths.staging) ? paths.update : paths.staging;
  std::vector<SetFile> files;
  const SetCheck check = VerifyUpdateSet(set_folder, &files);
  if (check == SetCheck::kOk) {
    bool needs = false;
    if (InstallSet(paths, set_folder, files, &needs) == kVeskOk) {
      platform::DebugOutput(kTag, "installed %zu files", files.size());
      // A restart need from either recovery or this install is kept.
      restart_needed = restart_needed || needs;
    } else {
      platform::DebugOutput(kTag, "the install failed; the old files stay");
      RejectSet(paths, set_folder);
    }
  } else if (check != SetCheck::kEmpty) {
    platform::DebugOutput(kTag, "update set refused: %s", SetCheckText(check));
    // A set that is neither valid nor absent goes to RejectSet, like a set whose install failed.
    RejectSet(paths, set_folder);
  }
  RestartOrStartClient(paths, restart_needed);
  return 0;
}

}  // namespace vesk::update
