/*
 * Reads a whole file into a string in 1 MiB reads, sized up front from fstat. It retries reads cut
 * short by a signal and reports open or read failure through the result, *opened and errno.
 */
#include "tests/scenario/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::scenario {

bool ReadWholeFile(const std::string& path, std::string* bytes, bool* opened) {
  constexpr size_t kChunk = size_t{1} << 20;
  bytes->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (opened != nullptr) *opened = fd >= 0;
  if (fd < 0) return false;
  struct stat info;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    // One chunk past the size lets the last read, which finds the end, fit without regrowing: a 3
    // MiB file reserves 4 MiB.
    bytes->reserve(static_cast<size_t>(info.st_size) + kChunk);
  }
  bool ok = true;
  for (;;) {
    const size_t had = bytes->size();
    bytes->resize(had + kChunk);
    const ssize_t n = ::read(fd, bytes->data() + had, kChunk);
    if (n < 0 && errno == EINTR) {
      bytes->resize(had);
      continue;
    }
    bytes->resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n <= 0) {
      ok = n == 0;
      break;
    }
  }
  // close can change errno, so the read's errno is saved here and put back only on failure.
  const int read_errno = errno;
  ::close(fd);
  if (!ok) errno = read_errno;
  return ok;
}

}  // namespace vesk::scenario
