/*
 * Keeps an open descriptor to a data file and its length in an atomic. The file only grows in
 * whole kGrowthStep units, with its blocks allocated first, before a read or write goes past the
 * known length. ReadAt and WriteAt call EnsureLength first; its growth and Truncate both run under
 * growth_mutex_. A new length is published with a release store only after allocation or
 * truncation succeeds, so acquire readers never see an unbacked length.
 */
#include "core/data_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/debug_log.h"
#include "platform/file_io.h"

namespace vesk::core {

bool DataFile::Open(const std::string& path) {
  // Closing first drops any earlier descriptor and resets the length, so Open can be called again
  // on the same object.
  Close();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  int64_t size = platform::FileSize(fd);
  if (size < 0) {
    platform::CloseFile(fd);
    return false;
  }
  fd_ = fd;
  length_.store(static_cast<uint64_t>(size), std::memory_order_release);
  return true;
}

void DataFile::Close() {
  platform::CloseFile(fd_);
  fd_ = -1;
  length_.store(0, std::memory_order_release);
}

bool DataFile::EnsureLength(uint64_t end) {
  if (fd_ < 0) return false;
  // Lock-free fast path; the check is repeated under the mutex because another thread may grow the
  // file in between.
  if (end <= length()) return true;
  std::lock_guard<std::mutex> lock(growth_mutex_);
  uint64_t current = length();
  if (end <= current) return true;  // another thread grew it meanwhile
  // Keeps end + kGrowthStep - 1 from wrapping: with end = 8 MiB + 1 the target is 16 MiB, and with
  // end = 8 MiB it stays 8 MiB.
  if (end > UINT64_MAX - kGrowthStep) return false;
  uint64_t target = (end + kGrowthStep - 1) / kGrowthStep * kGrowthStep;
  if (!platform::AllocateRange(fd_, current, target - current)) {
    // A growth cut short (a full disk) may have lengthened the file by a
    // part of a step: cut it back, so the file stays whole blocks long.
    if (::ftruncate(fd_, static_cast<off_t>(current)) != 0) {
      platform::DebugOutput("core", "data file: a growth cut short could not be undone");
    }
    return false;
  }
  length_.store(target, std::memory_order_release);
  return true;
}

bool DataFile::ReadAt(void* buffer, size_t length, uint64_t offset) {
  // Rejects ranges whose end would wrap past UINT64_MAX before growth is tried.
  if (offset > UINT64_MAX - length || !EnsureLength(offset + length)) return false;
  return platform::ReadFullAt(fd_, buffer, length, offset);
}

bool DataFile::WriteAt(const void* buffer, size_t length, uint64_t offset) {
  if (offset > UINT64_MAX - length || !EnsureLength(offset + length)) return false;
  return platform::WriteFullAt(fd_, buffer, length, offset);
}

bool DataFile::Truncate(uint64_t length) {
  if (fd_ < 0) return false;
  std::lock_guard<std::mutex> lock(growth_mutex_);
  // Holding the growth mutex keeps a concurrent EnsureLength from publishing a longer length
  // between this check and the store.
  if (length >= this->length()) return true;
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return false;
  length_.store(length, std::memory_order_release);
  return true;
}

bool DataFile::Sync() { return fd_ < 0 || platform::SyncFile(fd_); }

}  // namespace vesk::core
