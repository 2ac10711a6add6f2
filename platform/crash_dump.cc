/*
 * Writes a plain-text crash report into the crash-dump folder, then prints a result line on
 * standard output. The report holds fault details, registers, a backtrace and the memory map, plus
 * process status and each thread's stat line for a full dump. WriteCrashDumpFile builds the path,
 * opens and locks the file and drives WriteBody. WriteBody emits every section through a
 * DumpWriter that buffers 1024 bytes and keeps the first write error. CreateCrashDump and
 * CreateCrashDumpFiltered pick the file name and depth, and PrimeCrashBacktrace calls backtrace
 * once ahead of time.
 */
#include "platform/crash_dump.h"

#include <dirent.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/documents_folder.h"

// Everything below runs inside a signal handler too: only system calls, no
// allocation, no stdio, no locks.

namespace vesk::platform {
namespace {

constexpr int kMaxFrames = 64;

size_t Length(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// A short write advances past what went out and an interrupted one retries. Any other error
// returns false with errno still set for the caller.
bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// A buffered writer with the few number forms a dump needs.
class DumpWriter {
 public:
  explicit DumpWriter(int fd) : fd_(fd) {}
  ~DumpWriter() { Flush(); }

  DumpWriter& Text(const char* s) { return Bytes(s, Length(s)); }
  DumpWriter& Bytes(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // A full buffer is written out before the next byte goes in, so output of any length passes
      // through the 1024 bytes.
      if (used_ == sizeof buffer_) Flush();
      buffer_[used_++] = s[i];
    }
    return *this;
  }
  DumpWriter& Dec(uint64_t v) {
    char digits[24];
    size_t n = 0;
    // Digits come out least significant first and are emitted in reverse. The do loop makes 0
    // print as "0", and 20 digits cover any 64-bit value.
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) Bytes(&digits[--n], 1);
    return *this;
  }
  DumpWriter& Signed(int64_t v) {
    if (v < 0) {
      Text("-");
      // Negates in unsigned arithmetic, so INT64_MIN, which has no positive int64 counterpart,
      // prints as 9223372036854775808.
      return Dec(static_cast<uint64_t>(0) - static_cast<uint64_t>(v));
    }
    return Dec(static_cast<uint64_t>(v));
  }
  DumpWriter& Hex(uint64_t v) {
    char digits[19] = "0x";
    // Always sixteen digits, most significant nibble first: 255 prints as 0x00000000000000ff.
    for (int i = 0; i < 16; ++i) digits[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xF];
    return Bytes(digits, 18);
  }
  // Copies a whole file, such as /proc/self/maps.
  DumpWriter& FileContents(const char* path) {
    int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return Text("  (unreadable)\n");
    char chunk[1024];
    for (;;) {
      ssize_t n = ::read(in, chunk, sizeof chunk);
      // An interrupted read is retried; end of file or any other error ends the copy.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      Bytes(chunk, static_cast<size_t>(n));
    }
    ::close(in);
    return *this;
  }
  void Flush() {
    // Only the first failure's errno is kept. The buffer is emptied either way, so later output
    // does not resend it.
    if (used_ > 0 && !WriteAll(fd_, buffer_, used_) && error_ == 0) error_ = errno;
    used_ = 0;
  }
  int error() const { return error_; }

 private:
  int fd_;
  char buffer_[1024];
  size_t used_ = 0;
  int error_ = 0;
};

void Console(const char* text, int error, bool with_error) {
  // The console lines are the program's own texts, byte for byte.
  char line[96];
  size_t n = 0;
  // Stops 24 bytes short of the buffer, so up to ten error digits, the space and the newline
  // always fit.
  for (const char* p = text; *p != '\0' && n < sizeof line - 24; ++p) line[n++] = *p;
  if (with_error) {
    char digits[12];
    size_t d = 0;
    unsigned v = static_cast<unsigned>(error);
    do {
      digits[d++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (d > 0) line[n++] = digits[--d];
    line[n++] = ' ';
    line[n++] = '\n';
  }
  WriteAll(STDOUT_FILENO, line, n);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void WriteRegisters(DumpWriter& out, const void* ucontext) {
  out.Text("registers:\n");
  if (ucontext == nullptr) {
    out.Text("  (none)\n");
    return;
  }
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  static const char* const kNames[] = {"r8",     "r9",  "r10",    "r11",     "r12", "r13",
                                       "r14",    "r15", "rdi",    "rsi",     "rbp", "rbx",
                                       "rdx",    "rax", "rcx",    "rsp",     "rip", "eflags",
                                       "csgsfs", "err", "trapno", "oldmask", "cr2"};
  // The names follow the order of the gregs indexes, and the assertion stops the build if NGREG
  // differs from their count.
  static_assert(sizeof kNames / sizeof kNames[0] == NGREG);
  for (int i = 0; i < NGREG; ++i) {
    out.Text("  ").Text(kNames[i]).Text(" ").Hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[i]));
    out.Text("\n");
  }
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    out.Text("  x").Dec(static_cast<uint64_t>(i)).Text(" ").Hex(uc->uc_mcontext.regs[i]).Text("\n");
  }
  out.Text("  sp ").Hex(uc->uc_mcontext.sp).Text("\n");
  out.Text("  pc ").Hex(uc->uc_mcontext.pc).Text("\n");
  out.Text("  pstate ").Hex(uc->uc_mcontext.pstate).Text("\n");
#else
  (void)uc;
  out.Text("  (not recorded on this machine)\n");
#endif
}

void WriteBacktrace(DumpWriter& out) {
  out.Text("backtrace (resolve with the memory map):\n");
  void* frames[kMaxFrames];
  // backtrace returns how many of the kMaxFrames slots it filled; deeper frames are left out.
  int n = ::backtrace(frames, kMaxFrames);
  for (int i = 0; i < n; ++i) {
    out.Text("  #").Dec(static_cast<uint64_t>(i)).Text(" ");
    out.Hex(reinterpret_cast<uintptr_t>(frames[i])).Text("\n");
  }
}

// Every thread's /proc stat line: id, name, state, and where it stands.
void WriteThreads(DumpWriter& out) {
  out.Text("threads:\n");
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    out.Text("  (unreadable)\n");
    return;
  }
  alignas(8) char entries[2048];
  for (;;) {
    // Reads raw directory records through the system call, keeping to system calls only. A return
    // of zero ends the listing, and a negative one gives up.
    long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      const char* entry = entries + at;
      uint16_t reclen;
      // reclen sits at byte 16 of each record and the name starts at byte 19.
      __builtin_memcpy(&reclen, entry + 16, sizeof reclen);
      const char* name = entry + 19;
      // A zero reclen would never advance at, so the inner scan stops.
      if (reclen == 0) break;
      at += reclen;
      // Thread directories are named by numeric id; this skips "." and "..".
      if (name[0] < '0' || name[0] > '9') continue;
      char path[64] = "/proc/self/task/";
      size_t p = Length(path);
      // The copy stops 6 bytes short so that "/stat" and the terminator always fit.
      for (size_t i = 0; name[i] != '\0' && p < sizeof path - 6; ++i) path[p++] = name[i];
      for (const char* s = "/stat"; *s != '\0'; ++s) path[p++] = *s;
      path[p] = '\0';
      out.Text("  ");
      out.FileContents(path);
    }
  }
  ::close(dir);
}

void WriteBody(DumpWriter& out, const char* file_name, const CrashContext* context, bool full) {
  out.Text("Vesk crash dump\n");
  out.Text("file: ").Text(file_name).Text(full ? " (full)\n" : " (short)\n");
  out.Text("process: ").Dec(static_cast<uint64_t>(::getpid())).Text("\n");
  out.Text("thread: ").Dec(static_cast<uint64_t>(::syscall(SYS_gettid))).Text("\n");
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  out.Text("unix time: ").Signed(now.tv_sec).Text("\n");
  // A signal and a C++ exception are recorded independently. A null context records neither and
  // says so instead.
  if (context != nullptr && context->signal != 0) {
    out.Text("signal: ").Dec(static_cast<uint64_t>(context->signal)).Text(" ");
    out.Text(SignalName(context->signal)).Text("\n");
    if (context->info != nullptr) {
      out.Text("signal code: ").Signed(context->info->si_code).Text("\n");
      out.Text("fault address: ").Hex(reinterpret_cast<uintptr_t>(context->info->si_addr));
      out.Text("\n");
    }
  }
  if (context != nullptr && context->exception_type != nullptr) {
    out.Text("exception: ").Text(context->exception_type).Text("\n");
    if (context->exception_what != nullptr) {
      out.Text("exception text: ").Text(context->exception_what).Text("\n");
    }
  }
  if (context == nullptr) out.Text("no fault recorded\n");
  WriteRegisters(out, context != nullptr ? context->ucontext : nullptr);
  WriteBacktrace(out);
  out.Text("memory map:\n");
  out.FileContents("/proc/self/maps");
  if (full) {
    out.Text("process status:\n");
    out.FileContents("/proc/self/status");
    WriteThreads(out);
  }
  out.Text("end of dump\n");
}

void WriteDumpTo(const char* file_name, const CrashContext* context, bool full) {
  std::string folder;
  // Without a folder no file is attempted, and the console reports ENOENT.
  if (!GetCrashDumpFolder(&folder)) {
    Console("CreateFile failed. Error: ", ENOENT, true);
    return;
  }
  WriteCrashDumpFile(folder.c_str(), file_name, context, full);
}

}  // namespace

// The first backtrace call can load the unwinder library, which allocates. Making that call here
// means a later one inside a signal handler need not.
void PrimeCrashBacktrace() {
  void* frames[2];
  ::backtrace(frames, 2);
}

void WriteCrashDumpFile(const char* folder, const char* file_name, const CrashContext* context,
                        bool full) {
  char path[PATH_MAX];
  size_t folder_length = Length(folder);
  size_t name_length = Length(file_name);
  // Folder, slash, name and terminator must fit: a 10-byte folder and a 20-byte name need 32
  // bytes. An empty folder is refused as well.
  if (folder_length == 0 || folder_length + 1 + name_length >= sizeof path) {
    Console("CreateFile failed. Error: ", ENAMETOOLONG, true);
    return;
  }
  __builtin_memcpy(path, folder, folder_length);
  path[folder_length] = '/';
  __builtin_memcpy(path + folder_length + 1, file_name, name_length + 1);

  ::mkdir(folder, 0700);  // an existing folder is no error
  // No O_TRUNC here, because truncation waits until the lock is held, so a writer that loses the
  // lock leaves the holder's dump intact. O_NOFOLLOW refuses a symbolic link as the last path
  // component.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Console("CreateFile failed. Error: ", errno, true);
    return;
  }
  // One writer at a time, as with a file opened without sharing: a second
  // one, in this process or another, fails instead of mixing its lines in.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    Console("CreateFile failed. Error: ", e, true);
    return;
  }
  int error = 0;
  {
    // The scope ends the writer before fsync, so its destructor's flush finds nothing left to
    // write.
    DumpWriter out(fd);
    WriteBody(out, file_name, context, full);
    out.Flush();
    error = out.error();
  }
  // fsync reports delayed write errors, and the first error found picks the console line.
  if (::fsync(fd) != 0 && error == 0) error = errno;
  ::close(fd);
  if (error != 0) {
    Console("MiniDumpWriteDump failed. Error: ", error, true);
  } else {
    Console("Minidump created.\n", 0, false);
  }
}

// Short dump: header, fault, registers, backtrace and memory map only.
void CreateCrashDumpFiltered(const CrashContext* context) {
  WriteDumpTo(kFilteredDumpName, context, false);
}

void CreateCrashDump(const CrashContext* context) { WriteDumpTo(kFullDumpName, context, true); }

}  // namespace vesk::platform
