// What the tests that run the client's side against the real stand-in GUI
// program share: a fresh object folder per test, the script file the program
// reads at each start, and a client for its control socket.
#ifndef VESK_TESTS_SIM_HARNESS_H_
#define VESK_TESTS_SIM_HARNESS_H_

#include <string>

namespace vesk::testing {

class SimHarness {
 public:
  // Makes a fresh folder and points VESK_IPC_DIR, VESK_SIM_SCRIPT and
  // VESK_SIM_START_LOG into it (the program inherits them).
  SimHarness();
  ~SimHarness();

  const std::string& dir() const { return dir_; }
  // Replaces the script that the next start of the program reads.
  void WriteScript(const std::string& text);
  // Sends one line on the control socket and returns the answer line;
  // "unreachable" when no program answers within `wait_ms`.
  std::string Control(const std::string& line, int wait_ms = 5000);
  // How many times the program was started.
  int Starts() const;

 private:
  std::string dir_;
};

std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);

}  // namespace vesk::testing

#endif  // VESK_TESTS_SIM_HARNESS_H_
