// The shell-extension servers as a start-up module: the command server and
// the query server, and the drive records they publish.
#ifndef VESK_CLIENT_APP_SHELL_SERVERS_MODULE_H_
#define VESK_CLIENT_APP_SHELL_SERVERS_MODULE_H_

#include <atomic>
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
  // least once a second. The channels stay open.
  void Stop() override;

 private:
  bool StopRequested() const;

  CommandChannelObjects* command_ = nullptr;  // kept for the process's life
  QueryChannelObjects* query_ = nullptr;      // kept for the process's life
  std::atomic<bool> stop_{false};
  std::thread command_thread_;
  std::thread query_thread_;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_SHELL_SERVERS_MODULE_H_
