/*
 * Spawns a program from the test binary's folder with an exact environment, and tracks it by pid
 * and, where the kernel gives one, by a pidfd. WaitExit polls the pidfd for the bounded wait, then
 * reaps with waitpid and records the status. Signal is kill followed by WaitExit. Once the process
 * is reaped, pid_ is -1 and every call returns true at once.
 */
#include "tests/scenario/scenario_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/process.h"

namespace vesk::scenario {

ScenarioProcess::~ScenarioProcess() {
  // Waits up to ten seconds for a still-tracked process.
  if (pid_ > 0) Signal(SIGKILL, 10000);
  if (pidfd_ >= 0) close(pidfd_);
}

bool ScenarioProcess::Start(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env,
                            const std::string& stderr_path) {
  // A process that is still tracked blocks a second start until it is reaped.
  if (pid_ > 0) return false;
  std::string folder;
  if (platform::OwnProgramFolder(&folder) != kVeskOk) return false;
  const std::string path = folder + "/" + program;
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into argv_text and env_text, which stay alive until posix_spawn returns.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stderr_path.empty()) {
    // Opens the file as fd 2 in the child only; O_APPEND lets successive starts add to one log.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  pid_ = pid;
  // Clears the status of an earlier run back to -1, which means running.
  exit_status_ = -1;
  if (pidfd_ >= 0) close(pidfd_);
  // This is -1 when pidfd_open fails; WaitExit then falls back to a non-blocking waitpid that
  // ignores wait_ms.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return true;
}

bool ScenarioProcess::WaitExit(int wait_ms) {
  if (pid_ <= 0) return true;
  pollfd p{pidfd_, POLLIN, 0};
  // A poll that times out (0) or fails means the process has not ended yet.
  if (pidfd_ >= 0 && poll(&p, 1, wait_ms) <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, pidfd_ >= 0 ? 0 : WNOHANG) != pid_) return false;
  // A death by SIGKILL (9) reads as 137, and exit(3) reads as 3.
  exit_status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  pid_ = -1;
  return true;
}

bool ScenarioProcess::Signal(int signal, int wait_ms) {
  if (pid_ <= 0) return true;
  // The result of kill is ignored; the wait alone tells whether the process ended.
  kill(pid_, signal);
  return WaitExit(wait_ms);
}

std::map<std::string, std::string> BaseEnvironment() {
  std::map<std::string, std::string> env;
  // Only variables set in the test's environment are copied; unset ones are left out, not set
  // empty.
  for (const char* name : {"PATH", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                           "VESK_CAPTURE_SEEDS", "VESK_TRACE", "VESK_LOG_TIME"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

}  // namespace vesk::scenario
