/*
 * Backs named objects with files whose lifetime follows their holders. Open and Create both go
 * through OpenLive, which opens the name and probes it with a non-blocking exclusive flock: if
 * that succeeds, no holder is left, so the file is unlinked and reported missing. Otherwise
 * OpenLive takes a shared flock, checks that the name still leads to the same inode, checks the
 * size and maps the file. When nothing live exists, Create builds the object under a unique
 * temporary name, then publishes it with linkat, and retries when another process won. The fd,
 * carrying the shared lock, and the mapping stay owned by SharedObjectFile until Close.
 */
#include "platform/shared_object.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/debug_log.h"
#include "platform/file_io.h"
#include "platform/ipc_dir.h"

namespace vesk::platform {
namespace {

constexpr char kTag[] = "ipc";

// Rounds of open, probe and lock before giving up: each lost round means
// another process removed or published the object at that very moment.
constexpr int kMaxRounds = 64;

// Closes its descriptor on destruction unless release() has handed it out; out() lets an opener
// write the descriptor in place.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { CloseFile(fd_); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  int* out() { return &fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

const char* Suffix(SharedObjectFile::Kind kind) {
  switch (kind) {
    case SharedObjectFile::Kind::kMutex:
      return ".mutex";
    case SharedObjectFile::Kind::kEvent:
      return ".event";
    case SharedObjectFile::Kind::kMapping:
      return ".mapping";
  }
  return ".unknown";
}

// The pid plus a process-wide counter make the name unique across processes and threads: for
// "a.mutex" in pid 42, the third call gives ".a.mutex.42.2.tmp".
std::string TempName(const std::string& file_name) {
  static std::atomic<uint32_t> counter{0};
  return "." + file_name + "." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1)) + ".tmp";
}

// True when `fd` is the file that `file_name` names right now.
bool IsNamedBy(int dir_fd, const std::string& file_name, int fd) {
  struct stat named, held;
  // With AT_SYMLINK_NOFOLLOW, a symlink under the name is compared as itself, so it never matches
  // the held file.
  if (::fstatat(dir_fd, file_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (::fstat(fd, &held) != 0) return false;
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

bool LockShared(int fd) {
  // flock can be interrupted by a signal; EINTR retries, and any other error fails.
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Opens the live object file, maps it and keeps the shared hold on it.
[[nodiscard]] ResultCode OpenLive(int dir_fd, const std::string& file_name, uint64_t size,
                                  int* out_fd, void** out_data, uint64_t* out_size) {
  for (int round = 0; round < kMaxRounds; ++round) {
    ScopedFd fd;
    ResultCode rc = OpenObjectFile(dir_fd, file_name, O_RDWR, fd.out());
    if (rc != kVeskOk) return rc;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds it: its last handle is gone. Remove it while we hold it
      // exclusively, so no opener can take it for live.
      if (IsNamedBy(dir_fd, file_name, fd.get())) ::unlinkat(dir_fd, file_name.c_str(), 0);
      // The descriptor closes when it leaves scope, dropping the exclusive lock only after the
      // unlink. This result is what makes Create build a new object.
      return kVeskItemNotExisted;
    }
    // EINTR is treated like EWOULDBLOCK here: the shared lock below then settles whether the file
    // is live.
    if (errno != EWOULDBLOCK && errno != EINTR) return kVeskError;
    // Held: by a handle, or for a moment by a remover. After the remover the
    // name no longer leads to this file, and we look again.
    if (!LockShared(fd.get())) return kVeskError;
    // A shared lock obtained just after a remover let go is on an already-unlinked file; the next
    // round reopens the name, which may now be missing or newly published.
    if (!IsNamedBy(dir_fd, file_name, fd.get())) continue;

    // A requested size of 0 accepts any positive size, while a non-zero size must match exactly: a
    // 4096-byte file opened with 0 maps 4096 bytes, and asked for with 8192 it is refused. The
    // SIZE_MAX bound keeps the size_t cast exact.
    int64_t actual = FileSize(fd.get());
    if (actual <= 0 || static_cast<uint64_t>(actual) > SIZE_MAX ||
        (size != 0 && static_cast<uint64_t>(actual) != size)) {
      DebugOutput(kTag, "refusing %s: %lld bytes, %llu expected", file_name.c_str(),
                  static_cast<long long>(actual), static_cast<unsigned long long>(size));
      return kVeskError;
    }
    void* data = MapShared(fd.get(), static_cast<size_t>(actual));
    if (data == nullptr) return kVeskError;
    *out_fd = fd.release();
    *out_data = data;
    *out_size = static_cast<uint64_t>(actual);
    return kVeskOk;
  }
  DebugOutput(kTag, "giving up on %s: it keeps changing", file_name.c_str());
  return kVeskError;
}

}  // namespace

ResultCode SharedObjectFile::Open(Kind kind, std::string_view name, uint64_t size,
                                  SharedObjectFile* out) {
  // Closing first means a reused handle drops its old object, and on any failure `out` is left
  // closed.
  out->Close();
  if (!IsValidObjectName(name)) return kVeskError;
  ScopedFd dir;
  ResultCode rc = OpenIpcDir(dir.out());
  if (rc != kVeskOk) return rc;
  const std::string file_name = std::string(name) + Suffix(kind);
  int fd = -1;
  void* data = nullptr;
  uint64_t actual = 0;
  rc = OpenLive(dir.get(), file_name, size, &fd, &data, &actual);
  if (rc != kVeskOk) return rc;
  *out = SharedObjectFile(fd, data, actual);
  return kVeskOk;
}

ResultCode SharedObjectFile::Create(Kind kind, std::string_view name, uint64_t size,
                                    const Initializer& init, const Discarder& discard,
                                    SharedObjectFile* out, bool* existed) {
  out->Close();
  *existed = false;
  // A size of zero or one beyond size_t can never be mapped, so it is refused before any file is
  // touched.
  if (!IsValidObjectName(name) || size == 0 || size > SIZE_MAX) return kVeskError;
  ScopedFd dir;
  ResultCode rc = OpenIpcDir(dir.out());
  if (rc != kVeskOk) return rc;
  const std::string file_name = std::string(name) + Suffix(kind);

  for (int round = 0; round < kMaxRounds; ++round) {
    int live_fd = -1;
    void* live_data = nullptr;
    uint64_t live_size = 0;
    // Passing `size` means an existing object of another size ends in kVeskError; it is not
    // replaced.
    rc = OpenLive(dir.get(), file_name, size, &live_fd, &live_data, &live_size);
    if (rc == kVeskOk) {
      *out = SharedObjectFile(live_fd, live_data, live_size);
      *existed = true;
      return kVeskOk;
    }
    // Only a missing or just-removed stale object leads to creation; every other error is returned
    // as is.
    if (rc != kVeskItemNotExisted) return rc;

    const std::string temp = TempName(file_name);
    ScopedFd fd(::openat(dir.get(), temp.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return kVeskError;
    // Every exit removes the temporary name; ScopedFd closes the descriptor, which drops the
    // shared lock.
    auto drop_temp = [&] { ::unlinkat(dir.get(), temp.c_str(), 0); };
    if (!AllocateRange(fd.get(), 0, size)) {
      DebugOutput(kTag, "no room for %s (%llu bytes): %s", file_name.c_str(),
                  static_cast<unsigned long long>(size), std::strerror(errno));
      drop_temp();
      return kVeskNoMoreMemory;
    }
    // Hold it before it has a name, so that it is never seen without a holder.
    if (!LockShared(fd.get())) {
      drop_temp();
      return kVeskError;
    }
    void* data = MapShared(fd.get(), static_cast<size_t>(size));
    if (data == nullptr) {
      drop_temp();
      return kVeskNoMoreMemory;
    }
    if (init && !init(data)) {
      Unmap(data, static_cast<size_t>(size));
      drop_temp();
      return kVeskError;
    }
    // linkat fails with EEXIST when the name already exists, so at most one process publishes. On
    // success the temporary name goes, and the file stays reachable under file_name and held by
    // fd.
    if (::linkat(dir.get(), temp.c_str(), dir.get(), file_name.c_str(), 0) == 0) {
      drop_temp();
      *out = SharedObjectFile(fd.release(), data, size);
      return kVeskOk;
    }
    // errno is saved before discard, Unmap and unlinkat can change it.
    int e = errno;
    // The discarder runs while the block is still mapped.
    if (discard) discard(data);
    Unmap(data, static_cast<size_t>(size));
    drop_temp();
    // On EEXIST the loop goes on, and the next OpenLive opens the winner's object, or finds it
    // stale if its holders are already gone.
    if (e != EEXIST) return kVeskError;
    // Another process published the object first: open theirs.
  }
  DebugOutput(kTag, "giving up on creating %s: it keeps changing", file_name.c_str());
  return kVeskError;
}

SharedObjectFile::SharedObjectFile(SharedObjectFile&& other) noexcept
    : fd_(other.fd_), data_(other.data_), size_(other.size_) {
  other.fd_ = -1;
  other.data_ = nullptr;
  other.size_ = 0;
}

// The self-move guard keeps Close from releasing the object about to be taken over.
SharedObjectFile& SharedObjectFile::operator=(SharedObjectFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    data_ = other.data_;
    size_ = other.size_;
    other.fd_ = -1;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void SharedObjectFile::Close() {
  Unmap(data_, static_cast<size_t>(size_));
  CloseFile(fd_);
  // Resetting the fields makes the handle report closed, so the destructor or a later Close hands
  // Unmap and CloseFile only null and -1.
  Abandon();
}

void SharedObjectFile::Abandon() {
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace vesk::platform
