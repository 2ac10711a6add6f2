/*
 * Starts helper programs from an absolute folder and tracks them, or any existing process, through
 * a pidfd, and reads a process's executable name and thread group from /proc. Start finds the
 * running program's folder through /proc/self/exe and hands off to StartFrom, which spawns the
 * program with signals reset and then opens a pidfd for the child. Open opens a pidfd for any pid.
 * Wait polls that pidfd, and once it reads ready a child is reaped so exit_status holds how it
 * ended; Close makes the same quick check before closing. The /proc readers work either from a pid
 * or from an already opened /proc entry descriptor.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/debug_log.h"

extern char** environ;

namespace vesk::platform {
namespace {

constexpr char kTag[] = "process";
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Straight system calls: the C library's wrappers are not usable from C++ on
// every system this builds on.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// Sends SIGKILL through the pidfd, so the signal reaches the process the descriptor refers to and
// not whatever now holds the same number.
int PidfdKill(int pidfd) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

// readlink of a /proc link; an executable replaced on disk reads with the
// suffix " (deleted)", which is no part of its name.
[[nodiscard]] ResultCode ReadExeLinkAt(int dir_fd, const char* link, std::string* target) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlinkat(dir_fd, link, buffer, sizeof buffer);
  if (n < 0) {
    if (errno == ENOENT || errno == ESRCH) return kVeskItemNotExisted;
    return (errno == EACCES || errno == EPERM) ? kVeskDeny : kVeskError;
  }
  // A result that fills the whole buffer may be truncated, so it counts as an error rather than a
  // wrong name; an empty link is refused too.
  if (n == 0 || static_cast<size_t>(n) >= sizeof buffer) return kVeskError;
  std::string path(buffer, static_cast<size_t>(n));
  // The size test keeps a target that is exactly " (deleted)" from shrinking to an empty name.
  if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix)) {
    path.resize(path.size() - kDeletedSuffix.size());
  }
  *target = std::move(path);
  return kVeskOk;
}

[[nodiscard]] ResultCode ReadExeLink(const std::string& link, std::string* target) {
  return ReadExeLinkAt(AT_FDCWD, link.c_str(), target);
}

// Accepts only a single path component: not empty, not "." or "..", and with no '/' or NUL, so the
// program cannot be looked up outside the given folder. The two-character view is what puts the
// NUL into the search set.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

// The folder is everything before the last slash of the link: /usr/bin/app gives /usr/bin, and
// /app gives "/", because a slash at index 0 would otherwise give an empty string.
[[nodiscard]] ResultCode OwnProgramFolder(std::string* folder) {
  std::string path;
  ResultCode rc = ReadExeLink("/proc/self/exe", &path);
  if (rc != kVeskOk) return rc;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return kVeskError;
  *folder = slash == 0 ? "/" : path.substr(0, slash);
  return kVeskOk;
}

ResultCode Process::Start(std::string_view program_name, const std::vector<std::string>& args,
                          bool shown, Process* out) {
  // Closing first means out never keeps an old handle, even when the folder lookup fails.
  out->Close();
  std::string folder;
  ResultCode rc = OwnProgramFolder(&folder);
  if (rc != kVeskOk) return rc;
  return StartFrom(folder, program_name, args, shown, out);
}

ResultCode Process::StartFrom(std::string_view folder, std::string_view program_name,
                              const std::vector<std::string>& args, bool shown, Process* out) {
  (void)shown;  // no windows here
  out->Close();
  // Only an absolute folder is accepted, so the result never depends on the current directory.
  if (!IsPlainFileName(program_name) || !folder.starts_with('/')) return kVeskError;
  // The root folder gets no doubled slash: folder "/" with "app" gives "/app", and folder "/opt/x"
  // gives "/opt/x/app".
  const std::string path =
      (folder == "/" ? std::string() : std::string(folder)) + "/" + std::string(program_name);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  // argv[0] is the full path; the casts only match posix_spawn's parameter type, and the list must
  // end with a null pointer.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child starts with no blocked signals and every handler at its default,
  // whatever this process set up for itself.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return kVeskError;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and default set above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno. With no file actions, the child
  // inherits every descriptor not marked close-on-exec.
  int err = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    DebugOutput(kTag, "cannot start %s: %s", path.c_str(), std::strerror(err));
    // Errors that mean a missing or unrunnable file map to kVeskItemNotExisted; any other failure
    // is kVeskError.
    return (err == ENOENT || err == EACCES || err == ENOEXEC || err == ENOTDIR)
               ? kVeskItemNotExisted
               : kVeskError;
  }
  // Our own unreaped child cannot lose its id, so this pidfd is the child's.
  int pidfd = PidfdOpen(pid);
  // Without a pidfd the child could not be tracked, so it is killed and reaped at once instead of
  // being left running untracked or as a zombie.
  if (pidfd < 0) {
    DebugOutput(kTag, "no pidfd for %d: %s", static_cast<int>(pid), std::strerror(errno));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return kVeskError;
  }
  out->pidfd_ = pidfd;
  out->pid_ = pid;
  // is_child_ means this process must reap it; Open sets it false.
  out->is_child_ = true;
  return kVeskOk;
}

ResultCode Process::Open(pid_t pid, Process* out) {
  out->Close();
  // A pid of 0 or below never names a single process.
  if (pid <= 0) return kVeskItemNotExisted;
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) return errno == ESRCH ? kVeskItemNotExisted : kVeskError;
  out->pidfd_ = pidfd;
  out->pid_ = pid;
  out->is_child_ = false;
  return kVeskOk;
}

// Takes over the handle and leaves other closed with default fields, so its destructor closes
// nothing.
Process::Process(Process&& other) noexcept
    : pidfd_(other.pidfd_),
      pid_(other.pid_),
      is_child_(other.is_child_),
      exit_status_(other.exit_status_) {
  other.pidfd_ = -1;
  other.pid_ = -1;
  other.is_child_ = false;
  other.exit_status_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  // The self check keeps Close from dropping the very handle that would be copied back.
  if (this != &other) {
    Close();
    pidfd_ = other.pidfd_;
    pid_ = other.pid_;
    is_child_ = other.is_child_;
    exit_status_ = other.exit_status_;
    other.pidfd_ = -1;
    other.pid_ = -1;
    other.is_child_ = false;
    other.exit_status_ = -1;
  }
  return *this;
}

// Reaps only our own child and only once, since exit_status_ stays -1 until it is recorded.
// WNOHANG keeps this from blocking; callers run it after the pidfd reads ready.
void Process::ReapIfChild() {
  if (!is_child_ || exit_status_ >= 0) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // A result of 0 (still running) or an error leaves exit_status_ at -1.
  if (r != pid_) return;
  if (WIFEXITED(status)) {
    exit_status_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child ended by SIGKILL (9) records 128 + 9 = 137.
    exit_status_ = 128 + WTERMSIG(status);
  }
}

// A zero time-out checks once: kTimeout means the pidfd is not yet readable, and a closed handle
// (kFailed) also reads as not alive.
bool Process::IsAlive() { return Wait(0) == WaitResult::kTimeout; }

WaitResult Process::Wait(uint32_t timeout_ms) {
  if (!is_open()) return WaitResult::kFailed;
  // Polls in slices from the deadline, a kWaitInfinite slice waiting with no limit. EINTR or an
  // empty nonzero slice goes round again; only a zero slice that found nothing ends in kTimeout.
  WaitDeadline deadline(timeout_ms);
  for (;;) {
    uint32_t ms = deadline.NextSliceMs();
    struct pollfd p = {pidfd_, POLLIN, 0};
    // A pidfd reads ready once its process has ended.
    int n = ::poll(&p, 1, ms == kWaitInfinite ? -1 : static_cast<int>(ms));
    if (n > 0) {
      ReapIfChild();
      return WaitResult::kSignaled;
    }
    if (n < 0 && errno != EINTR) return WaitResult::kFailed;
    if (ms == 0) return WaitResult::kTimeout;
  }
}

bool Process::Terminate() {
  if (!is_open()) return false;
  if (PidfdKill(pidfd_) == 0) return true;
  return errno == ESRCH;  // already ended
}

// A non-blocking check lets an ended child be reaped before the handle goes, while a running one
// is left alone. Every field returns to its default, so Start or Open can reuse the object.
void Process::Close() {
  if (pidfd_ < 0) return;
  struct pollfd p = {pidfd_, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) ReapIfChild();
  ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
  is_child_ = false;
  exit_status_ = -1;
}

ResultCode OpenProcEntry(pid_t tid, int* fd) {
  if (tid <= 0) return kVeskItemNotExisted;
  const std::string path = "/proc/" + std::to_string(tid);
  // O_PATH opens the directory only as a base for openat and readlinkat; O_CLOEXEC keeps it out of
  // spawned programs.
  const int opened = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return errno == ENOENT || errno == ESRCH ? kVeskItemNotExisted : kVeskError;
  *fd = opened;
  return kVeskOk;
}

ResultCode ExecutableBaseNameAt(int proc_entry, std::string* name) {
  std::string path;
  ResultCode rc = ReadExeLinkAt(proc_entry, "exe", &path);
  if (rc != kVeskOk) return rc;
  size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name->empty() ? kVeskError : kVeskOk;
}

ResultCode ThreadGroupIdAt(int proc_entry, pid_t* tgid) {
  const int fd = ::openat(proc_entry, "status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? kVeskItemNotExisted : kVeskError;
  // The Tgid line is among the first few; the kernel fills one read with
  // whole lines, so one buffer's worth is enough.
  char buffer[1024];
  ssize_t n;
  do {
    // One byte is held back for the NUL written below.
    n = ::read(fd, buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  // errno is saved before close can change it.
  const int read_error = errno;
  ::close(fd);
  if (n <= 0) return n < 0 && read_error == ESRCH ? kVeskItemNotExisted : kVeskError;
  buffer[n] = '\0';
  // The leading newline makes the match start a line, so text inside another line cannot match; a
  // Tgid that was the very first line would not be found.
  const char* line = std::strstr(buffer, "\nTgid:");
  if (line == nullptr) return kVeskError;
  // Skips the six characters of "\nTgid:"; strtol then skips the tab before the number.
  line += 6;
  char* end = nullptr;
  const long value = std::strtol(line, &end, 10);
  // The number must be positive and end its line: "Tgid:\t1234\n" gives 1234, while an empty field
  // or trailing text is an error.
  if (end == line || value <= 0 || (*end != '\n' && *end != '\0')) return kVeskError;
  *tgid = static_cast<pid_t>(value);
  return kVeskOk;
}

[[nodiscard]] ResultCode ExecutableBaseName(pid_t pid, std::string* name) {
  int entry = -1;
  // After a successful open, the entry descriptor is closed on every path.
  if (ResultCode rc = OpenProcEntry(pid, &entry); rc != kVeskOk) return rc;
  const ResultCode rc = ExecutableBaseNameAt(entry, name);
  ::close(entry);
  return rc;
}

ResultCode ThreadGroupId(pid_t tid, pid_t* tgid) {
  int entry = -1;
  if (ResultCode rc = OpenProcEntry(tid, &entry); rc != kVeskOk) return rc;
  const ResultCode rc = ThreadGroupIdAt(entry, tgid);
  ::close(entry);
  return rc;
}

}  // namespace vesk::platform
