// The bridge to the 64-bit companion (Vesk64Util): the client starts the
// companion and asks it, over a small shared-memory channel, for the
// executable name of a process.
//
// On the system this was written for, a 32-bit client on a 64-bit system
// cannot read a 64-bit process's modules and needs the companion. Here the
// client reads /proc itself, so the bridge is off unless VESK_BRIDGE64=1 asks
// for it: while on, its lock serialises every process-name lookup of the
// driver-request handlers.
#ifndef VESK_CLIENT_APP_BRIDGE64_H_
#define VESK_CLIENT_APP_BRIDGE64_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client/app/client_module.h"
#include "platform/bridge64_layout.h"
#include "platform/named_channel.h"
#include "platform/process.h"
#include "util/result_code.h"

namespace vesk::client {

// Where the companion is and how long each wait of the bridge lasts, so that
// tests can shorten them.
struct Bridge64Settings {
  std::string program_folder;  // empty: the client's own folder
  std::string program_name = platform::kBridge64ProgramName;
  std::vector<std::string> args = {platform::kBridge64ProgramArgument};
  // Start: look for the readiness object this often, give up after this long
  // (the companion is then terminated).
  uint32_t ready_poll_ms = 100;
  uint32_t ready_limit_ms = 10000;
  // A request: wait this long for the answer, then this long for the mutex.
  uint32_t answer_ms = 60000;
  uint32_t mutex_after_answer_ms = 3000;
  // A waiting request looks this often whether the companion still serves
  // and whether the bridge is stopping.
  uint32_t liveness_slice_ms = 500;
  // Stop: after setting the exit event, look this many times, this far
  // apart, for the readiness object to go; then terminate the companion.
  uint32_t stop_poll_ms = 500;
  uint32_t stop_polls = 10;
};

class Bridge64 {
 public:
  Bridge64() = default;
  ~Bridge64() { Exit(); }
  Bridge64(const Bridge64&) = delete;
  Bridge64& operator=(const Bridge64&) = delete;

  // Clears the stop flag. When `bridged`, creates the channel and starts the
  // companion (a companion that does not come up is started again by the
  // next request). Fails only when the channel cannot be created.
  [[nodiscard]] ResultCode Init(bool bridged,
                                const Bridge64Settings& settings = Bridge64Settings());
  // Sets the stop flag; when bridged, waits for a request in progress (which
  // notices the flag within a slice), stops the companion and closes the
  // channel. Every later request fails at once. Idempotent.
  void Exit();

  bool bridged() const { return bridged_.load(std::memory_order_acquire); }

  // Sends `length` request bytes and waits for the answer, which replaces
  // *answer. One request at a time. Error when the bridge is off or
  // stopping, when the companion cannot be had (a companion that is gone is
  // started again first; one that runs but is not ready is not waited for),
  // on a time-out or a refused answer frame.
  [[nodiscard]] ResultCode Send(const void* request, size_t length, std::string* answer);

  // The executable name of process `pid` into `buffer` (`capacity` units),
  // cut to capacity - 1 units and always NUL-terminated. Only an answer of
  // 136 bytes, op 1, with a NUL within its 64 units is taken; anything else
  // is Error and leaves an empty name.
  [[nodiscard]] ResultCode GetProcessPath(pid_t pid, char16_t* buffer, size_t capacity);

  // The process id of the companion this bridge last started, -1 if none.
  pid_t companion_pid();

 private:
  bool EnsureReady();     // with mu_ held
  bool StartCompanion();  // with mu_ held
  void StopCompanion();   // with mu_ held
  bool CompanionReady() const;

  std::mutex mu_;  // the bridge lock: one request, start or stop at a time
  std::atomic<bool> bridged_{false};
  std::atomic<bool> stop_{false};
  Bridge64Settings settings_;       // guarded by mu_
  platform::NamedChannel channel_;  // guarded by mu_
  platform::Process companion_;     // guarded by mu_; the last one started
};

// True when the client runs where it cannot read other processes' modules
// itself; never here.
bool IsWow64();
// VESK_BRIDGE64=1: the bridge runs as if IsWow64 were true (for tests and
// trials of the companion).
bool Bridge64Requested();

// The process's bridge, on when IsWow64() or Bridge64Requested().
[[nodiscard]] ResultCode InitBridge64(const Bridge64Settings& settings = Bridge64Settings());
void ExitBridge64();
// True while the process's bridge is on: the process-name lookup then asks
// GetProcessPathX64 instead of reading /proc.
bool Bridge64Active();
[[nodiscard]] ResultCode SendToVesk64Util(const void* request, size_t length, std::string* answer);
[[nodiscard]] ResultCode GetProcessPathX64(pid_t pid, char16_t* buffer, size_t capacity);

// The bridge as a start-up module (ModuleSlot::kCompanionBridge).
class Bridge64Module : public ClientModule {
 public:
  const char* name() const override { return "64-bit bridge"; }
  // Starts the bridge and, when it is on, makes it the application rules'
  // source of process names.
  bool Start() override;
  void Stop() override;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_BRIDGE64_H_
