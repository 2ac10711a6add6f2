/*
 * Runs VeskSimServer on a mkdtemp folder that outlives restarts, so a Kill followed by Start comes
 * back on the same state. Start succeeds only once a ping over the folder's control.sock answers
 * pong. Stop asks the server to quit and falls back to SIGKILL when the answer is not ok.
 */
#include "tests/scenario/scenario_server.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "sim/server/unix_socket.h"

namespace vesk::scenario {
namespace {

constexpr int kStartWaitMs = 30000;
constexpr int kEndWaitMs = 30000;

}  // namespace

ScenarioServer::ScenarioServer() {
  char pattern[] = "/tmp/vesk-scenario-server-XXXXXX";
  dir_ = mkdtemp(pattern);
}

ScenarioServer::~ScenarioServer() {
  Kill();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool ScenarioServer::Start() {
  if (!process_.Start("VeskSimServer", {"--dir", dir_}, BaseEnvironment())) return false;
  return Control("ping", kStartWaitMs) == "pong";
}

bool ScenarioServer::Kill() { return process_.Signal(SIGKILL, kEndWaitMs); }

bool ScenarioServer::Stop() {
  if (!process_.running()) return true;
  if (Control("quit") != "ok") return Kill();
  return process_.WaitExit(kEndWaitMs);
}

std::string ScenarioServer::Control(const std::string& line, int wait_ms) const {
  return sim::ControlRequest(dir_ + "/control.sock", line, wait_ms);
}

}  // namespace vesk::scenario
