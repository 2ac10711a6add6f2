// The shell-extension servers as a start-up module: the command server and
// the query server, and the drive records they publish.
#ifndef VESK_CLIENT_APP_SHELL_SERVERS_MODULE_H_
#define VESK_CLIENT_APP_SHELL_SERVERS_MODULE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "client/app/client_module.h"
#include "client/app/shell_channel_objects.h"

namespace vesk::client {

class ShellServersModule : public ClientModule {
 public:
  ShellServersModule() = default;
  ~ShellServersModule() override { Stop(); }
  ShellServersModule(const ShellServersModule&) = delete;
  ShellServersModule& operator=(const ShellServersModule&) = delete;

  const char* name() const override { return "shell servers"; }
  // Before start-up builds the client: creates both channels' objects, sets
  // the 26 drive records to none and makes them the volume table's, so a
  // mount at any later moment writes into them. The objects are kept for
  // the rest of the process. False when a channel cannot be made.
  bool Prepare() override;
  // Runs CommandServerThread and QueryServerThread.
  bool Start() override;
  // Asks both servers to end and joins them; each looks at the stop flag at
  // least once a second, but a command's action (an unmount) may take
  // longer: a server that has not ended within kStopWaitMs is left behind,
  // and the stop returns. The channels stay open.
  void Stop() override;

  static constexpr uint32_t kStopWaitMs = 8000;

 private:
  // Shared with the threads, so that one left behind never touches the
  // module.
  struct State {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;  // guarded by mu
  };

  CommandChannelObjects* command_ = nullptr;  // kept for the process's life
  QueryChannelObjects* query_ = nullptr;      // kept for the process's life
  std::shared_ptr<State> state_;
  std::thread command_thread_;
  std::thread query_thread_;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_SHELL_SERVERS_MODULE_H_
