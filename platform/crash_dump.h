// Crash dumps: "VeskClient_2.dmp" (the short one, written for every fault a
// guard catches and for a fatal signal) and "VeskClient_3.dmp" (the full one,
// written for a fatal signal only), in the crash-dump folder
// (platform/documents_folder.h).
//
// A dump here is a text file, not a Windows minidump: what happened (signal,
// code and faulting address, or the C++ exception), the registers, a
// backtrace of raw addresses and the memory map to resolve them with; the
// full dump adds the process status and every thread's state. The writer is
// async-signal-safe, so the fatal-signal handler can use it.
#ifndef VESK_PLATFORM_CRASH_DUMP_H_
#define VESK_PLATFORM_CRASH_DUMP_H_

#include <signal.h>

namespace vesk::platform {

inline constexpr char kFilteredDumpName[] = "VeskClient_2.dmp";
inline constexpr char kFullDumpName[] = "VeskClient_3.dmp";

// What went wrong, the counterpart of the exception pointers of a Windows
// dump. Every field may be empty.
struct CrashContext {
  int signal = 0;                        // 0: not a signal
  const siginfo_t* info = nullptr;       // from the signal handler
  const void* ucontext = nullptr;        // its ucontext_t, for the registers
  const char* exception_type = nullptr;  // a C++ exception caught by a guard
  const char* exception_what = nullptr;
};

// Write "VeskClient_2.dmp" and "VeskClient_3.dmp" in the crash-dump folder.
// `context` may be null: the dump then has no record of a fault. On the
// console: "Minidump created.\n", or "CreateFile failed. Error: %u \n" when
// the file cannot be made (also when another writer has it open at that
// moment), or "MiniDumpWriteDump failed. Error: %u \n" when writing fails.
void CreateCrashDumpFiltered(const CrashContext* context);
void CreateCrashDump(const CrashContext* context);

// The writer under both, for the signal handler, which cannot look the folder
// up: writes `file_name` inside `folder` (created with mode 0700 when
// missing). Async-signal-safe.
void WriteCrashDumpFile(const char* folder, const char* file_name, const CrashContext* context,
                        bool full);

// Makes later backtraces safe inside a signal handler (the first backtrace
// loads the unwinder). Called by InstallCrashHandler; harmless to repeat.
void PrimeCrashBacktrace();

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_CRASH_DUMP_H_
