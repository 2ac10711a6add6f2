#include "client/app/client_app.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "client/app/client_init.h"
#include "client/app/main_window.h"
#include "client/app/single_instance.h"
#include "platform/debug_log.h"
#include "platform/message_loop.h"
#include "platform/process.h"
#include "platform/readiness.h"
#include "platform/shell_channels.h"
#include "util/vesk_util.h"

namespace vesk::client {
namespace {

std::atomic<bool> g_servers_stop{false};

void RunHook(const std::function<void()>& hook) {
  if (hook) hook();
}

// Makes the executable's folder the working directory, so that the folders
// the client keeps beside itself are found.
void EnterProgramFolder() {
  std::string folder;
  if (platform::OwnProgramFolder(&folder) != kVeskOk || chdir(folder.c_str()) != 0) {
    platform::DebugOutput("client", "cannot enter the program's folder");
  }
}

}  // namespace

bool ServersStopRequested() { return g_servers_stop.load(std::memory_order_acquire); }

int RunClient(const ClientOptions& options) {
  // The loop exists from the start so that SIGTERM or SIGINT during start-up
  // is kept and ends the session as soon as the window runs.
  auto loop = std::make_shared<platform::MessageLoop>();
  if (!loop->ok()) return kExitStartFailed;
  platform::RouteEndSignals(loop.get());
  struct Unroute {
    ~Unroute() { platform::RouteEndSignals(nullptr); }
  } unroute;

  RunHook(options.hooks.install_crash_handler);
  if (options.hooks.start_staged_update && options.hooks.start_staged_update()) return kExitOk;
  EnterProgramFolder();
  VeskInitRand();

  platform::ReadinessObject ready;
  ResultCode rc = platform::ReadinessObject::Acquire(kClientReadyName, &ready);
  if (rc == kVeskItemExisted) {
    platform::DebugOutput("client", "another client runs; waking it");
    platform::ShellCommandBlock wake{};
    wake.command = platform::kShellCommandWakeClient;
    NotifyRunningInstance(&wake, platform::kWakeBlockLength);
    return kExitOk;
  }
  if (rc != kVeskOk) {
    platform::DebugOutput("client", "cannot take the single-instance object (0x%08x)", rc);
    return kExitStartFailed;
  }

  RunHook(options.hooks.release_stale_volumes);

  ClientRuntime runtime;
  runtime.modules = options.modules;
  ClientModule* servers = runtime.modules[ModuleSlot::kShellServers];
  if (servers != nullptr && !servers->Prepare()) return kExitStartFailed;

  g_servers_stop.store(false, std::memory_order_release);
  ResultCode started;
  {
    MainWindow window(loop, runtime);
    started = window.Run();
  }

  // The servers end within a second of the flag; their module waits for them.
  g_servers_stop.store(true, std::memory_order_release);
  StopModule(&runtime, ModuleSlot::kShellServers);
  ClientUninit(&runtime);
  platform::DebugOutput("client", "ended");
  return started == kVeskOk ? kExitOk : kExitStartFailed;
}

}  // namespace vesk::client
