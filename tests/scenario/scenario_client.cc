/*
 * Runs one VeskClient in a mkdtemp folder with home, run, ipc and drives subfolders, and points
 * its environment at them and at the server's socket. Kill goes through KillWithDrives with the
 * whole folder as the search root, so the client's own drives are aborted. The destructor then
 * detaches each fuse.vesk mount left under the folder before it removes the folder tree.
 */
#include "tests/scenario/scenario_client.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/drive_mounts.h"
#include "tests/scenario/drive_kill.h"
#include "tests/scenario/whole_file.h"

namespace vesk::scenario {
namespace {

// Thirty seconds for each SIGTERM or SIGKILL wait.
constexpr int kEndWaitMs = 30000;

// Errors from mkdir are ignored, and the path is returned either way.
std::string MakeFolder(const std::string& path) {
  mkdir(path.c_str(), 0700);
  return path;
}

}  // namespace

ScenarioClient::ScenarioClient(const ScenarioServer& server, std::string name, std::string user)
    : server_(server), name_(std::move(name)), user_(std::move(user)) {
  // The client's name goes into the folder name, and mkdtemp replaces the XXXXXX tail in place.
  std::string pattern = "/tmp/vesk-scenario-" + name_ + "-XXXXXX";
  root_ = mkdtemp(pattern.data());
  home_ = MakeFolder(root_ + "/home");
  runtime_ = MakeFolder(root_ + "/run");
  ipc_ = MakeFolder(root_ + "/ipc");
  drive_root_ = MakeFolder(root_ + "/drives");
}

ScenarioClient::~ScenarioClient() {
  Kill();
  // A killed client leaves its drives mounted but dead: detach them before
  // the folder goes, and never leave one behind.
  for (const platform::MountEntry& entry : platform::ReadMountTable()) {
    // Only mounts of the client's kind under this folder are touched. MNT_DETACH unmounts lazily,
    // even while the dead connection is still in use.
    if (entry.fs_type == "fuse.vesk" && entry.mount_point.starts_with(root_ + "/")) {
      umount2(entry.mount_point.c_str(), MNT_DETACH);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

bool ScenarioClient::Start() {
  std::map<std::string, std::string> env = BaseEnvironment();
  env["HOME"] = home_;
  env["XDG_RUNTIME_DIR"] = runtime_;
  env["VESK_IPC_DIR"] = ipc_;
  env["VESK_DRIVE_ROOT"] = drive_root_;
  // The dump folder is the client's root, so dumps land beside stderr.log and are removed with the
  // rest.
  env["VESK_DUMP_DIR"] = root_;
  env["VESK_SIM_SERVER"] = server_.socket();
  env["VESK_SIM_USER"] = user_;
  env["VESK_SIM_CLIENT"] = name_;
  // An empty path leaves stderr shared with the test, and capture takes effect only at the next
  // Start.
  return process_.Start("VeskClient", {}, env, capture_stderr_ ? root_ + "/stderr.log" : "");
}

std::string ScenarioClient::CapturedStderr() const {
  std::string bytes;
  ReadWholeFile(root_ + "/stderr.log", &bytes);  // none yet reads as empty
  return bytes;
}

// When SIGTERM does not end the client within 30 s, this returns false and the client is left
// running.
bool ScenarioClient::Terminate() { return process_.Signal(SIGTERM, kEndWaitMs); }

// The client serves its drives itself: see KillWithDrives.
bool ScenarioClient::Kill() { return KillWithDrives(process_, root_, kEndWaitMs); }

}  // namespace vesk::scenario
