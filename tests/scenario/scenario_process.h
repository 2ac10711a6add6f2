// A program of the build started with an environment of its own, as the
// scenario runner needs for servers and clients that must not share a home,
// an object folder or a drive root.
#ifndef VESK_TESTS_SCENARIO_SCENARIO_PROCESS_H_
#define VESK_TESTS_SCENARIO_SCENARIO_PROCESS_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vesk::scenario {

class ScenarioProcess {
 public:
  ScenarioProcess() = default;
  ScenarioProcess(const ScenarioProcess&) = delete;
  ScenarioProcess& operator=(const ScenarioProcess&) = delete;
  ~ScenarioProcess();

  // Starts `program` from the test program's own folder with `args` and
  // exactly `env`; with `stderr_path` its stderr is appended to that file.
  // False when it cannot be started.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env,
             const std::string& stderr_path = "");
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends `signal` and waits up to `wait_ms` for the end; true once ended.
  bool Signal(int signal, int wait_ms);
  // Waits up to `wait_ms` for the end; true once ended (reaped).
  bool WaitExit(int wait_ms);
  // How it ended: the exit code, or 128 + the signal; -1 while running.
  int exit_status() const { return exit_status_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int exit_status_ = -1;
};

// The environment every scenario program starts from: PATH and LANG of the
// test, nothing else.
std::map<std::string, std::string> BaseEnvironment();

}  // namespace vesk::scenario

#endif  // VESK_TESTS_SCENARIO_SCENARIO_PROCESS_H_
