// The client's start hook: the whole life of the VeskClient process, from
// the single-instance check through the main window to the orderly end.
#ifndef VESK_CLIENT_APP_CLIENT_APP_H_
#define VESK_CLIENT_APP_CLIENT_APP_H_

#include "client/app/client_module.h"

namespace vesk::client {

struct ClientOptions {
  ClientModules modules;
  StartupHooks hooks;
};

// Exit codes of the process.
inline constexpr int kExitOk = 0;           // ended normally, or handed over to the running client
inline constexpr int kExitStartFailed = 1;  // a start-up step failed

// Runs start-up, the main window and shutdown on the calling thread (the
// process's first thread). SIGTERM and SIGINT end the session while it runs.
int RunClient(const ClientOptions& options);

// The servers' stop flag: 0 while running, set to 1 once the main window has
// ended; the shell-extension servers poll it.
bool ServersStopRequested();

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_CLIENT_APP_H_
