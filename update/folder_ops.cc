/*
 * Wraps std::filesystem calls for the update code with error codes instead of exceptions, reducing
 * each outcome to a bool. A missing folder counts as empty and as already emptied. A failing entry
 * is logged and makes the result false, but the loop goes on to the rest. MoveFolderContents
 * deletes whatever has the target name, then renames, and falls back to copy and delete on a
 * cross-device error. SyncFolder syncs the folder's own descriptor, which is what makes entry
 * changes durable.
 */
#include "update/folder_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/debug_log.h"
#include "platform/file_io.h"

namespace vesk::update {
namespace {

namespace fs = std::filesystem;

constexpr char kTag[] = "update";

}  // namespace

bool FolderIsEmpty(const std::string& folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return true;
  // When the check itself fails, ec is set and the folder is reported as not empty.
  return fs::is_empty(folder, ec) && !ec;
}

bool EmptyFolder(const std::string& folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return true;
  bool ok = true;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    std::error_code remove_ec;
    fs::remove_all(entry.path(), remove_ec);
    if (remove_ec) {
      platform::DebugOutput(kTag, "cannot delete %s", entry.path().c_str());
      ok = false;
    }
  }
  // ec also covers a folder that could not be opened for listing, since that loop sees no entries.
  return ok && !ec;
}

bool MoveFolderContents(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return false;
  bool ok = true;
  for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
    const fs::path target = fs::path(to) / entry.path().filename();
    std::error_code step;
    fs::remove_all(target, step);
    fs::rename(entry.path(), target, step);
    if (step == std::errc::cross_device_link) {
      step.clear();
      fs::copy(entry.path(), target, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
               step);
      if (!step) fs::remove_all(entry.path(), step);
    }
    if (step) {
      platform::DebugOutput(kTag, "cannot move %s", entry.path().c_str());
      ok = false;
    }
  }
  return ok && !ec;
}

bool SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = platform::SyncFile(fd);
  platform::CloseFile(fd);
  return ok;
}

}  // namespace vesk::update
