#include "platform/crash_handler.h"

#include <limits.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/crash_dump.h"
#include "platform/fault_region.h"
#include "platform/documents_folder.h"

namespace vesk::platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Looked up at installation: the handler may not allocate or read files.
char g_dump_folder[PATH_MAX];
// The thread that is writing the dumps, 0 when none.
std::atomic<long> g_handling_thread{0};

long ThreadId() { return ::syscall(SYS_gettid); }

// Back to the default action, then the same signal again: it is blocked
// while the handler runs and ends the process as soon as the handler returns
// (a hardware fault would also come back at the faulting instruction).
void DieBySignal(int sig) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), ThreadId(), sig);
}

CrashContext SignalContext(int sig, const siginfo_t* info, const void* ucontext) {
  CrashContext context;
  context.signal = sig;
  context.info = info;
  context.ucontext = ucontext;
  return context;
}

// A fault inside a guarded region of this thread: the dump, then back to
// the region's start. Returns only when no region is armed.
void ContainFault(int sig, siginfo_t* info, void* ucontext) {
  if (sig != SIGSEGV && sig != SIGBUS) return;
  FaultRegion*& current = ThreadFaultRegion();
  FaultRegion* region = current;
  if (region == nullptr) return;
  // A second fault while the dump is written is the outer region's.
  current = region->outer;
  const CrashContext context = SignalContext(sig, info, ucontext);
  if (g_dump_folder[0] != '\0') {
    WriteCrashDumpFile(g_dump_folder, kFilteredDumpName, &context, false);
  }
  ++ThreadContainedFaults();
  // The jump does not restore the mask, and the signal is blocked while its
  // handler runs.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  siglongjmp(region->jump, 1);
}

void FatalSignalHandler(int sig, siginfo_t* info, void* ucontext) {
  ContainFault(sig, info, ucontext);
  const long self = ThreadId();
  long expected = 0;
  if (!g_handling_thread.compare_exchange_strong(expected, self)) {
    if (expected != self) {
      // Another thread is writing the dumps and will end the process; wait
      // for it, but not for ever.
      struct timespec pause = {0, 100 * 1000 * 1000};
      for (int i = 0; i < 100; ++i) nanosleep(&pause, nullptr);
    }
    // A fault while writing the dumps, or a writer that never finished.
    DieBySignal(sig);
    return;
  }
  const CrashContext context = SignalContext(sig, info, ucontext);
  if (g_dump_folder[0] != '\0') {
    WriteCrashDumpFile(g_dump_folder, kFilteredDumpName, &context, false);
    WriteCrashDumpFile(g_dump_folder, kFullDumpName, &context, true);
  }
  DieBySignal(sig);
}

struct AltStack {
  void* base = nullptr;
  size_t size = 0;
  ~AltStack() {
    if (base == nullptr) return;
    stack_t off;
    std::memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(base, size);
  }
};

}  // namespace

bool PrepareThreadForCrashHandler() {
  thread_local AltStack stack;
  if (stack.base != nullptr) return true;
  stack_t current;
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
    return true;  // the thread already has one (a sanitizer's, for instance)
  }
  long minimum = sysconf(_SC_MINSIGSTKSZ);
  size_t size = 64 * 1024 + static_cast<size_t>(minimum > 0 ? minimum : 0);
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  stack_t ss;
  std::memset(&ss, 0, sizeof ss);
  ss.ss_sp = base;
  ss.ss_size = size;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(base, size);
    return false;
  }
  stack.base = base;
  stack.size = size;
  return true;
}

bool InstallCrashHandler() {
  std::string folder;
  if (!GetCrashDumpFolder(&folder) || folder.size() >= sizeof g_dump_folder) folder.clear();
  std::memcpy(g_dump_folder, folder.c_str(), folder.size() + 1);
  PrimeCrashBacktrace();
  bool ok = PrepareThreadForCrashHandler();
  for (int sig : kFatalSignals) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = FatalSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (::sigaction(sig, &action, nullptr) != 0) ok = false;
  }
  return ok;
}

}  // namespace vesk::platform
