// One VeskClient with a home, runtime folder, object folder and drive root of
// its own, linked to a scenario server as one user's named client. It can be
// ended with SIGTERM or SIGKILL and started again on the same home.
#ifndef VESK_TESTS_SCENARIO_SCENARIO_CLIENT_H_
#define VESK_TESTS_SCENARIO_SCENARIO_CLIENT_H_

#include <string>

#include "tests/scenario/scenario_process.h"
#include "tests/scenario/scenario_server.h"

namespace vesk::scenario {

class ScenarioClient {
 public:
  // `name` is the client's name on the server (also its folder's).
  ScenarioClient(const ScenarioServer& server, std::string name, std::string user = "demo");
  ~ScenarioClient();  // kills the client and removes its folder

  bool Start();
  bool Terminate();  // SIGTERM, waiting for the end
  bool Kill();       // SIGKILL, waiting for the end
  bool Restart() { return Kill() && Start(); }
  // From the next start on, the client's stderr (its debug lines) goes to a
  // file of its own folder instead of the test's.
  void CaptureStderr() { capture_stderr_ = true; }
  // What it wrote there so far.
  std::string CapturedStderr() const;
  bool running() const { return process_.running(); }
  pid_t pid() const { return process_.pid(); }
  // Whether it has ended by now (reaped, without waiting).
  bool Ended() { return process_.WaitExit(0); }
  int exit_status() const { return process_.exit_status(); }

  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }
  // $VESK_DRIVE_ROOT: the drive of letter L is mounted at drive_root()/L.
  const std::string& drive_root() const { return drive_root_; }

 private:
  const ScenarioServer& server_;
  const std::string name_;
  const std::string user_;
  std::string root_;
  std::string home_;
  std::string runtime_;
  std::string ipc_;
  std::string drive_root_;
  ScenarioProcess process_;
  bool capture_stderr_ = false;
};

}  // namespace vesk::scenario

#endif  // VESK_TESTS_SCENARIO_SCENARIO_CLIENT_H_
