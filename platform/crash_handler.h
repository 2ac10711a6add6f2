// The process-wide handler of fatal signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT): it writes "VeskClient_2.dmp" and then "VeskClient_3.dmp"
// (platform/crash_dump.h) and lets the process die by the same signal, so
// the parent and the shell see the real cause. It runs on an alternate
// stack, so a stack overflow is recorded too.
//
// A SIGSEGV or SIGBUS on a thread inside a guarded region
// (platform/crash_guard.h) is contained instead: "VeskClient_2.dmp" only,
// then the region's guard returns its failure value.
#ifndef VESK_PLATFORM_CRASH_HANDLER_H_
#define VESK_PLATFORM_CRASH_HANDLER_H_

namespace vesk::platform {

// Installs the handler; the first step of start-up. Looks up the crash-dump
// folder now (the handler cannot), gives the calling thread its alternate
// stack, and returns false when a signal could not be claimed. Calling it
// again looks the folder up again.
bool InstallCrashHandler();

// Gives the calling thread an alternate signal stack, freed when the thread
// ends. Threads that may overflow their stack call it when they start; other
// faults are handled on the thread's own stack without it.
bool PrepareThreadForCrashHandler();

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_CRASH_HANDLER_H_
