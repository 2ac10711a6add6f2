/*
 * Wraps POSIX file calls so that each one either does the whole job or returns false with errno
 * saying why. Reads and writes loop until every byte is moved, retrying on EINTR. The mapping
 * helpers treat a null address or a zero length as nothing to do.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::platform {

bool ReadFullAt(int fd, void* buffer, size_t length, uint64_t offset) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // Example: asking for 8192 bytes and getting 3000 advances the pointer and offset by 3000,
    // then asks for the remaining 5192.
    ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;  // end of file before the whole range
      return false;
    }
    out += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool WriteFullAt(int fd, const void* buffer, size_t length, uint64_t offset) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  while (length > 0) {
    ssize_t n = ::pwrite(fd, in, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    in += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool AllocateRange(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) return true;
  int rc;
  do {
    rc = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
  } while (rc == EINTR);
  if (rc != 0) {
    // posix_fallocate returns its error instead of setting errno, so the code is copied into errno
    // for callers.
    errno = rc;
    return false;
  }
  return true;
}

int64_t FileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool SyncFile(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void* MapShared(int fd, size_t length) {
  // mmap rejects a zero length, so this returns null without calling it.
  if (length == 0) return nullptr;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool SyncMapping(void* address, size_t length) {
  if (address == nullptr || length == 0) return true;
  return ::msync(address, length, MS_SYNC) == 0;
}

void Unmap(void* address, size_t length) {
  if (address != nullptr && length != 0) ::munmap(address, length);
}

void CloseFile(int fd) {
  // Negative descriptors, such as -1 from a failed open, are ignored.
  if (fd >= 0) ::close(fd);
}

}  // namespace vesk::platform
