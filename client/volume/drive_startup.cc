/*
 * Runs the after-mount steps on one worker thread that is built on first use. PostDriveStartupWork
 * queues a task that may open the drive root and then offers startup files. Both steps first wait
 * for the root to answer stat. The start, stop and idle-wait calls go straight to that worker.
 */
#include "client/volume/drive_startup.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "client/volume/drive_index.h"
#include "client/volume/volume_services.h"
#include "client/volume/volume_worker.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/drive_mounts.h"
#include "platform/drive_shell.h"
#include "platform/text.h"

namespace vesk::client {
namespace {

VolumeWorker& Worker() {
  // Built on the first call from any function here, so every post and the start, stop and wait
  // calls reach the same worker.
  static VolumeWorker* worker = new VolumeWorker("drive startup");  // never destroyed
  return *worker;
}

// The drive's root once it answers, polled a bounded number of times; empty
// when it never did.
std::string WaitForRoot(int32_t drive) {
  const std::string root = platform::DriveRootPath(DriveLetter(drive));
  if (root.empty()) return root;
  // Each poll is a stat and then a pause, so with 10 polls of 500 ms the wait ends after about
  // five seconds when the root never answers.
  for (int poll = 0; poll < kDriveRootPolls; ++poll) {
    struct stat st;
    if (::stat(root.c_str(), &st) == 0) return root;
    platform::GetClock().SleepMs(kDriveRootPollMs);
  }
  return {};
}

// The files (not folders) of `folder`, by name; false when it cannot be listed.
bool ListFiles(const std::filesystem::path& folder, std::vector<std::filesystem::path>* files) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return false;
  // An error at any step of the iteration fails the whole listing, so a partly read folder offers
  // nothing.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return false;
    if (!it->is_directory(error)) files->push_back(it->path());
  }
  // Sorted by full path, so the files are offered in name order.
  std::sort(files->begin(), files->end());
  return true;
}

}  // namespace

void OpenDriveInExplorer(int32_t drive) {
  if (!IsDriveIndex(drive)) return;
  std::string root = WaitForRoot(drive);
  // The root is opened even when it never answered, using its plain path.
  if (root.empty()) root = platform::DriveRootPath(DriveLetter(drive));
  platform::GetDriveShell().OpenPath(platform::Utf8ToUtf16(root));
}

void RunDriveStartupFiles(int32_t drive) {
  if (!IsDriveIndex(drive)) return;
  const VolumeServices services = GetVolumeServices();
  // An unset opt-in callback counts as no opt-in.
  if (!services.startup_files_allowed || !services.startup_files_allowed()) return;
  const std::string root = WaitForRoot(drive);
  if (root.empty()) return;
  for (const char16_t* folder : kStartupFolders) {
    std::vector<std::filesystem::path> files;
    // A folder that cannot be listed, such as a missing first folder, stops the offer before the
    // second folder is tried.
    if (!ListFiles(std::filesystem::path(root) / platform::Utf16ToUtf8(folder), &files)) return;
    for (const std::filesystem::path& file : files) {
      const std::u16string path = platform::Utf8ToUtf16(file.string());
      platform::DriveShell& shell = platform::GetDriveShell();
      if (shell.AskYesNo(u"Open " + path + u"?")) shell.OpenPath(path);
    }
  }
}

void PostDriveStartupWork(int32_t drive, bool open_explorer) {
  if (!IsDriveIndex(drive)) return;
  // The lambda copies both arguments, so the task does not depend on this call's frame.
  const bool posted = Worker().Post([drive, open_explorer] {
    if (open_explorer) OpenDriveInExplorer(drive);
    RunDriveStartupFiles(drive);
  });
  if (!posted) platform::DebugOutput("mount", "no startup thread for %c:", DriveLetter(drive));
}

bool StartDriveStartupThread() { return Worker().Start(); }
void StopDriveStartupThread() { Worker().Stop(); }
void WaitDriveStartupIdle() { Worker().WaitIdle(); }

}  // namespace vesk::client
