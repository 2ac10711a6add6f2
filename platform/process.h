// Processes: start a program that lies in the calling program's own folder
// (or in a given one), ask whether one is alive, wait for its end with a time-out, terminate it,
// and read the executable name of any process id.
//
// A Process holds a pidfd, so it always means the process it was made for,
// even after its id has been reused.
#ifndef VESK_PLATFORM_PROCESS_H_
#define VESK_PLATFORM_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/wait.h"
#include "util/result_code.h"

namespace vesk::platform {

// The folder of the running program's executable, without a trailing slash.
[[nodiscard]] ResultCode OwnProgramFolder(std::string* folder);

class Process {
 public:
  // Starts `program_name`, a file name without folder, from the calling
  // program's own folder with `args` (argv[1..]) and this process's
  // environment. `shown` asks for a visible window; there are no windows
  // here, so it is accepted and has no effect. kVeskItemNotExisted when the
  // program is not there or cannot be run.
  [[nodiscard]] static ResultCode Start(std::string_view program_name,
                                        const std::vector<std::string>& args, bool shown,
                                        Process* out);
  // The same, with the program taken from `folder` (an absolute path)
  // instead of the calling program's own folder.
  [[nodiscard]] static ResultCode StartFrom(std::string_view folder, std::string_view program_name,
                                            const std::vector<std::string>& args, bool shown,
                                            Process* out);
  // Takes hold of the running process `pid` (not necessarily a child).
  // kVeskItemNotExisted when there is none.
  [[nodiscard]] static ResultCode Open(pid_t pid, Process* out);

  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Close(); }

  bool is_open() const { return pidfd_ >= 0; }
  pid_t pid() const { return pid_; }
  bool IsAlive();
  // kSignaled once the process has ended, kTimeout before.
  WaitResult Wait(uint32_t timeout_ms);
  // Kills the process (SIGKILL); its end is not waited for. Terminating a
  // process that has already ended succeeds.
  bool Terminate();
  // How a child started by Start ended, once Wait or IsAlive has seen it
  // end: the exit code, or 128 + the signal that killed it; -1 before, and
  // always for a process that is not our child.
  int exit_status() const { return exit_status_; }

  // Closes the handle; the process goes on. A child that has ended is
  // reaped, one still running is left to run.
  void Close();

 private:
  void ReapIfChild();

  int pidfd_ = -1;
  pid_t pid_ = -1;
  bool is_child_ = false;
  int exit_status_ = -1;
};

// The file name, without folder, of the executable of process `pid`
// ("bash" for /usr/bin/bash). kVeskItemNotExisted when the process is gone,
// kVeskDeny when its executable may not be read.
[[nodiscard]] ResultCode ExecutableBaseName(pid_t pid, std::string* name);

// The thread group (the process id) of thread `tid`, from the Tgid line of
// /proc/<tid>/status; a process's main thread is its own group.
// kVeskItemNotExisted when the thread is gone.
[[nodiscard]] ResultCode ThreadGroupId(pid_t tid, pid_t* tgid);

// A descriptor of thread `tid`'s /proc directory, for the two reads below.
// The kernel ties it to the thread, not to its number: once the thread has
// ended every read through it fails with kVeskItemNotExisted, even when the
// number has since gone to another thread. kVeskItemNotExisted when the
// thread is gone already. The caller closes it.
[[nodiscard]] ResultCode OpenProcEntry(pid_t tid, int* fd);
// ExecutableBaseName and ThreadGroupId of the thread behind `proc_entry`.
[[nodiscard]] ResultCode ExecutableBaseNameAt(int proc_entry, std::string* name);
[[nodiscard]] ResultCode ThreadGroupIdAt(int proc_entry, pid_t* tgid);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_PROCESS_H_
