#include "tests/sim_harness.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vesk::testing {

SimHarness::SimHarness() {
  char pattern[] = "/tmp/vesk-sim-test-XXXXXX";
  // mkdtemp fills in the X's of the pattern in place and returns it.
  dir_ = mkdtemp(pattern);
  setenv("VESK_IPC_DIR", dir_.c_str(), 1);
  setenv("VESK_SIM_SCRIPT", (dir_ + "/script").c_str(), 1);
  setenv("VESK_SIM_START_LOG", (dir_ + "/starts").c_str(), 1);
  unsetenv("VESK_SIM_CONTROL");
  // An empty script exists from the start, so the program always finds one to read.
  WriteScript("");
}

SimHarness::~SimHarness() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void SimHarness::WriteScript(const std::string& text) {
  std::ofstream(dir_ + "/script", std::ios::trunc) << text;
}

// Each start adds one line to the start log, so the line count is the start count; a missing log
// reads as zero.
int SimHarness::Starts() const {
  std::ifstream in(dir_ + "/starts");
  int count = 0;
  std::string line;
  while (std::getline(in, line)) ++count;
  return count;
}

std::string SimHarness::Control(const std::string& line, int wait_ms) {
  const std::string path = dir_ + "/veskclientgui.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the terminating null too; the path is about 44 characters and fits sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  int fd = -1;
  // The socket may not exist yet while the program starts, so each failed connect closes its
  // socket and retries every 10 ms until `wait_ms` has passed.
  while (fd < 0) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      fd = -1;
      if (std::chrono::steady_clock::now() > give_up) return "unreachable";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::string request = line + "\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return "unreachable";
  }
  std::string answer;
  char chunk[65536];
  while (answer.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // Each poll waits up to `wait_ms`, so a slow answer arriving in pieces can take longer than
    // that in all.
    if (poll(&p, 1, wait_ms) <= 0) break;
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  const size_t end = answer.find('\n');
  // Only the text before the first newline is returned; an answer that ends without one counts as
  // unreachable.
  return end == std::string::npos ? "unreachable" : answer.substr(0, end);
}

std::string ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first: byte 0x1f gives "1f".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // Takes two digits at a time; an odd last digit is dropped, so "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace vesk::testing
