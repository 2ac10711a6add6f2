#include "client/app/mount_item_remover.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "driver/drive_paths.h"

namespace vesk::client {
namespace {

DriveCallResult ResultOfErrno(int e) {
  switch (e) {
    case 0:
      return DriveCallResult::kOk;
    case ENOENT:
    case ESTALE:
      return DriveCallResult::kNotFound;
    case EBUSY:
    case ETXTBSY:
      return DriveCallResult::kInUse;
    default:
      return DriveCallResult::kFailed;
  }
}

// The item at a drive path: its local path, drive and attributes; 0 or the
// errno (EINVAL for a path that is no drive path).
int StatDrivePath(std::u16string_view path, std::string* local, uint32_t* drive,
                  struct stat* st) {
  if (!driver::LocalPathOf(path, drive, local)) return EINVAL;
  return lstat(local->c_str(), st) == 0 ? 0 : errno;
}

}  // namespace

MountItemRemover::~MountItemRemover() {
  std::lock_guard lock(mu_);
  for (const auto& [path, held] : held_) channel_.Unhold(held.drive, held.node_id);
}

bool MountItemRemover::RemoveDirectory(std::u16string_view path) {
  uint32_t drive = 0;
  std::string local;
  if (!driver::LocalPathOf(path, &drive, &local)) return false;
  // The root of a drive is never removed.
  if (local == driver::MountPointOfDrive(drive)) return false;
  if (rmdir(local.c_str()) == 0) return true;
  if (errno != ENOTEMPTY) return false;
  // Files deleted while open that an earlier mount left hidden keep the
  // folder from being empty; a listing of the folder deletes those no
  // handle holds any more.
  DIR* listing = opendir(local.c_str());
  if (listing == nullptr) return false;
  closedir(listing);
  return rmdir(local.c_str()) == 0;
}

bool MountItemRemover::DeleteFile(std::u16string_view path) {
  return DeleteFileAt(path) == DriveCallResult::kOk;
}

DriveCallResult MountItemRemover::DeleteFileAt(std::u16string_view path) {
  std::string local;
  uint32_t drive = 0;
  struct stat st {};
  if (int e = StatDrivePath(path, &local, &drive, &st)) return ResultOfErrno(e);
  if (!S_ISREG(st.st_mode)) return DriveCallResult::kFailed;
  // An open file stays: the unlink would only hide it until its last close,
  // under a name the client cannot reach. The hold is granted only while no
  // handle is open and keeps every open out until the unlink is done.
  if (int e = channel_.HoldForDelete(drive, st.st_ino)) return ResultOfErrno(e);
  const int e = unlink(local.c_str()) == 0 ? 0 : errno;
  channel_.Unhold(drive, st.st_ino);
  return ResultOfErrno(e);
}

void MountItemRemover::SetNormalAttributes(std::u16string_view path) {
  std::string local;
  uint32_t drive = 0;
  struct stat st {};
  if (StatDrivePath(path, &local, &drive, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & S_IWUSR) == 0) (void)chmod(local.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

DriveCallResult MountItemRemover::OpenExclusive(std::u16string_view path) {
  std::string local;
  uint32_t drive = 0;
  struct stat st {};
  if (int e = StatDrivePath(path, &local, &drive, &st)) return ResultOfErrno(e);
  if (!S_ISREG(st.st_mode)) return DriveCallResult::kFailed;
  std::lock_guard lock(mu_);
  if (held_.find(path) != held_.end()) return DriveCallResult::kInUse;
  const int e = channel_.Hold(drive, st.st_ino);
  if (e == 0) held_.emplace(std::u16string(path), Held{drive, st.st_ino});
  return ResultOfErrno(e);
}

void MountItemRemover::CloseExclusive(std::u16string_view path) {
  std::lock_guard lock(mu_);
  auto it = held_.find(path);
  if (it == held_.end()) return;
  channel_.Unhold(it->second.drive, it->second.node_id);
  held_.erase(it);
}

DriveCallResult MountItemRemover::ReplaceFileContent(std::u16string_view path,
                                                     const std::function<void()>& replace) {
  std::string local;
  uint32_t drive = 0;
  struct stat st {};
  if (int e = StatDrivePath(path, &local, &drive, &st)) return ResultOfErrno(e);
  if (!S_ISREG(st.st_mode)) return DriveCallResult::kFailed;
  // The hold is granted only while no handle is open and keeps every open
  // out until it ends: the check and the replacement are one step for
  // the file's users.
  if (int e = channel_.Hold(drive, st.st_ino)) return ResultOfErrno(e);
  replace();
  channel_.InvalidateNode(drive, st.st_ino);
  channel_.Unhold(drive, st.st_ino);
  return DriveCallResult::kOk;
}

DriveCallResult MountItemRemover::MoveItem(std::u16string_view from, std::u16string_view to) {
  uint32_t from_drive = 0, to_drive = 0;
  std::string from_local, to_local;
  if (!driver::LocalPathOf(from, &from_drive, &from_local) ||
      !driver::LocalPathOf(to, &to_drive, &to_local) || from_drive != to_drive ||
      from_local == driver::MountPointOfDrive(from_drive)) {
    return DriveCallResult::kFailed;
  }
  const int rc = renameat2(AT_FDCWD, from_local.c_str(), AT_FDCWD, to_local.c_str(),
                           RENAME_NOREPLACE);
  return ResultOfErrno(rc == 0 ? 0 : errno);
}

}  // namespace vesk::client
