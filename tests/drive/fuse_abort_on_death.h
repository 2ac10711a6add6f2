// A sanitizer that halts a test process on a report would leave the process
// hanging when it serves a FUSE mount itself: its own threads wait in the
// kernel for answers from that mount, and the process cannot exit until the
// connection ends. Built with a sanitizer, the drive tests have it abort the
// connections of the FUSE mounts below the test's drive root
// (VESK_DRIVE_ROOT) as it dies, so that a report fails the test at once.
#ifndef VESK_TESTS_DRIVE_FUSE_ABORT_ON_DEATH_H_
#define VESK_TESTS_DRIVE_FUSE_ABORT_ON_DEATH_H_

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_TEST_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESK_TEST_SANITIZER 1
#endif
#endif

#ifdef VESK_TEST_SANITIZER
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

namespace vesk::drive_testing {

#ifdef VESK_TEST_SANITIZER
namespace fuse_abort_detail {

// Writes "1" to the connection's abort file; mounts the control file system
// where it is missing.
inline void AbortConnection(unsigned long minor) {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/fs/fuse/connections/%lu/abort", minor);
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
    fd = open(path, O_WRONLY | O_CLOEXEC);
  }
  if (fd < 0) return;
  const ssize_t written = write(fd, "1", 1);
  (void)written;
  close(fd);
}

// Runs on the dying thread. Only plain system calls: the process is in a
// sanitizer's hands and its own threads may hold any lock.
inline void AbortDriveMounts() {
  const char* root = std::getenv("VESK_DRIVE_ROOT");
  if (root == nullptr || root[0] == '\0') return;
  const size_t root_length = std::strlen(root);
  static char table[1 << 20];
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t length = 0;
  while (length + 1 < sizeof table) {
    const ssize_t n = read(fd, table + length, sizeof table - 1 - length);
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  table[length] = '\0';
  // "<id> <parent> <major>:<minor> <root> <mount point> ... - <type> ..."
  for (char* line = table; line != nullptr && *line != '\0';) {
    char* end = std::strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    unsigned major = 0;
    unsigned long minor = 0;
    char point[4096];
    const char* separator = std::strstr(line, " - fuse");
    if (separator != nullptr &&
        std::sscanf(line, "%*s %*s %u:%lu %*s %4095s", &major, &minor, point) == 3 &&
        std::strncmp(point, root, root_length) == 0 && point[root_length] == '/') {
      AbortConnection(minor);
      umount2(point, MNT_DETACH);
    }
    line = end != nullptr ? end + 1 : nullptr;
  }
}

}  // namespace fuse_abort_detail
#endif

// Sets the sanitizer's death callback; nothing without a sanitizer.
inline void AbortFuseMountsOnSanitizerDeath() {
#ifdef VESK_TEST_SANITIZER
  __sanitizer_set_death_callback(&fuse_abort_detail::AbortDriveMounts);
#endif
}

}  // namespace vesk::drive_testing

#endif  // VESK_TESTS_DRIVE_FUSE_ABORT_ON_DEATH_H_
