// The simulated server as a process in a temporary folder of its own: start,
// control lines, SIGKILL and restart on the same state.
#ifndef VESK_TESTS_SCENARIO_SCENARIO_SERVER_H_
#define VESK_TESTS_SCENARIO_SCENARIO_SERVER_H_

#include <string>

#include "tests/scenario/scenario_process.h"

namespace vesk::scenario {

class ScenarioServer {
 public:
  // Makes the folder; the server is not started yet.
  ScenarioServer();
  ~ScenarioServer();  // kills the server and removes the folder

  // Starts the server and waits until it answers; false when it does not.
  bool Start();
  // Ends it with SIGKILL (no chance to tidy up).
  bool Kill();
  // Asks it to quit and waits for the end.
  bool Stop();
  bool Restart() { return Kill() && Start(); }

  // One control line and its answer ("unreachable" without a server).
  std::string Control(const std::string& line, int wait_ms = 30000) const;

  const std::string& dir() const { return dir_; }
  std::string socket() const { return dir_ + "/server.sock"; }
  std::string database() const { return dir_ + "/server.db"; }

 private:
  std::string dir_;
  ScenarioProcess process_;
};

}  // namespace vesk::scenario

#endif  // VESK_TESTS_SCENARIO_SCENARIO_SERVER_H_
