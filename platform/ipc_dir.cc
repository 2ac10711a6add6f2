/*
 * Finds the per-user object folder from the environment, creates it with mode 0700 when missing,
 * opens it without following links and refuses it unless the effective user owns it and no group
 * or other bit is set. Object files are opened relative to that folder's descriptor with openat
 * and put through the same owner and mode test on the opened descriptor, so what is checked is the
 * object itself and not a path looked up again. The result codes keep apart a missing object, a
 * refused one and any other failure.
 */
#include "platform/ipc_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/debug_log.h"

namespace vesk::platform {
namespace {

constexpr char kTag[] = "ipc";

// Any of the six group or other rwx bits fails: 0700 passes, 0705 and 0750 do not.
bool HasForeignAccess(mode_t mode) { return (mode & (S_IRWXG | S_IRWXO)) != 0; }

}  // namespace

std::string IpcDirPath() {
  const char* own = std::getenv("VESK_IPC_DIR");
  // An empty variable counts as unset and falls through to the next source.
  if (own != nullptr && own[0] != '\0') return own;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/vesk";
  // No runtime folder (a session without a login manager): a per-user name
  // in /tmp, safe because of the owner and mode checks below.
  return "/tmp/vesk-" + std::to_string(::geteuid());
}

[[nodiscard]] ResultCode OpenIpcDir(int* dir_fd) {
  *dir_fd = -1;
  const std::string path = IpcDirPath();
  // EEXIST is accepted because the folder normally exists already; whether it is acceptable is
  // decided after the open, by fstat.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    DebugOutput(kTag, "cannot create the object folder %s: %s", path.c_str(), std::strerror(errno));
    return kVeskError;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    DebugOutput(kTag, "cannot open the object folder %s: %s", path.c_str(), std::strerror(e));
    // A symlink in place of the folder fails with ELOOP (or ENOTDIR).
    return (e == ELOOP || e == ENOTDIR || e == EACCES) ? kVeskDeny : kVeskError;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return kVeskError;
  }
  // These tests run on the open descriptor, so they judge the same directory that the descriptor
  // will later be used for.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || HasForeignAccess(st.st_mode)) {
    DebugOutput(kTag, "refusing the object folder %s: owner %u, mode %o", path.c_str(),
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    ::close(fd);
    return kVeskDeny;
  }
  *dir_fd = fd;
  return kVeskOk;
}

bool IsValidObjectName(std::string_view name) {
  // The leading-dot rule also rejects "." and ".."; the character set has no '/', so a valid name
  // can never reach outside the folder.
  if (name.empty() || name.size() > kMaxObjectNameLength || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

[[nodiscard]] ResultCode CheckObjectFile(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return kVeskError;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || HasForeignAccess(st.st_mode)) {
    DebugOutput(kTag, "refusing an object file: owner %u, mode %o",
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    return kVeskDeny;
  }
  return kVeskOk;
}

[[nodiscard]] ResultCode OpenObjectFile(int dir_fd, const std::string& file_name, int flags,
                                        int* fd) {
  *fd = -1;
  // O_NONBLOCK keeps a FIFO in place of an object file from blocking the open; mode 0600 matters
  // only when the caller's flags include O_CREAT.
  int f = ::openat(dir_fd, file_name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (f < 0) {
    if (errno == ENOENT) return kVeskItemNotExisted;
    if (errno == ELOOP) {
      DebugOutput(kTag, "refusing %s: a symlink", file_name.c_str());
      return kVeskDeny;
    }
    return errno == EACCES ? kVeskDeny : kVeskError;
  }
  ResultCode rc = CheckObjectFile(f);
  if (rc != kVeskOk) {
    ::close(f);
    return rc;
  }
  *fd = f;
  return kVeskOk;
}

}  // namespace vesk::platform
