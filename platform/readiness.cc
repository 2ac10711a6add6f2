#include "platform/readiness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_io.h"
#include "platform/ipc_dir.h"

namespace vesk::platform {
namespace {

// The file is never removed: removing it could part a late holder's lock
// from the name that askers look up.
std::string FileName(std::string_view name) { return std::string(name) + ".ready"; }

struct flock WholeFile(short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however long
  lock.l_pid = 0;  // must be 0 for open-file-description locks
  return lock;
}

}  // namespace

ResultCode ReadinessObject::Acquire(std::string_view name, ReadinessObject* out) {
  out->Release();
  if (!IsValidObjectName(name)) return kVeskError;
  int dir = -1;
  ResultCode rc = OpenIpcDir(&dir);
  if (rc != kVeskOk) return rc;
  int fd = -1;
  rc = OpenObjectFile(dir, FileName(name), O_RDWR | O_CREAT, &fd);
  CloseFile(dir);
  if (rc != kVeskOk) return rc;
  struct flock lock = WholeFile(F_WRLCK);
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    CloseFile(fd);
    return (e == EAGAIN || e == EACCES) ? kVeskItemExisted : kVeskError;
  }
  out->fd_ = fd;
  return kVeskOk;
}

ReadinessObject::ReadinessObject(ReadinessObject&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

ReadinessObject& ReadinessObject::operator=(ReadinessObject&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void ReadinessObject::Release() {
  CloseFile(fd_);  // closing the last descriptor of the open file drops its lock
  fd_ = -1;
}

bool ReadinessObjectExists(std::string_view name) {
  if (!IsValidObjectName(name)) return false;
  int dir = -1;
  if (OpenIpcDir(&dir) != kVeskOk) return false;
  int fd = -1;
  ResultCode rc = OpenObjectFile(dir, FileName(name), O_RDONLY, &fd);
  CloseFile(dir);
  if (rc != kVeskOk) return false;
  // Ask which lock would stand in the way of a read lock: a holder's write
  // lock does. Nothing is taken.
  struct flock probe = WholeFile(F_RDLCK);
  int r;
  do {
    r = ::fcntl(fd, F_OFD_GETLK, &probe);
  } while (r != 0 && errno == EINTR);
  CloseFile(fd);
  return r == 0 && probe.l_type != F_UNLCK;
}

}  // namespace vesk::platform
