// The modules whose threads the client starts and stops, in a fixed order.
//
// Each later part of the client that owns threads plugs in as a ClientModule
// in its slot. A part that is not built is simply absent (its slot is null);
// no slot ever holds a stand-in that pretends to work.
#ifndef VESK_CLIENT_APP_CLIENT_MODULE_H_
#define VESK_CLIENT_APP_CLIENT_MODULE_H_

#include <array>
#include <cstddef>
#include <functional>

namespace vesk::client {

class ClientModule {
 public:
  virtual ~ClientModule() = default;

  virtual const char* name() const = 0;
  // Before the main window opens (the shell-extension servers are created
  // here, suspended). False ends start-up.
  virtual bool Prepare() { return true; }
  // Starts the module's threads; each start completes before the next one
  // begins. False: the module is not running and is not stopped later.
  virtual bool Start() { return true; }
  // Stops the module's threads; each stop completes before the next begins.
  virtual void Stop() {}
  // The session is ending (logoff, shutdown, or SIGTERM/SIGINT here): runs on
  // the main thread before the main window ends.
  virtual void OnSessionEnd() {}
};

// The slots. Start-up prepares the shell servers, then starts the slots from
// kCompanionBridge down to kVolumes in order, then the shell servers; the
// teardown order is given with ClientUninit (client_init.h).
enum class ModuleSlot : size_t {
  // Created (suspended) before the window, resumed after start-up; stopped
  // first once the window has ended: the module wakes both servers and joins
  // them; each looks at ServersStopRequested() at least once a second.
  kShellServers,
  kCompanionBridge,  // the 64-bit companion and its bridge
  kTreeRefresh,      // the directory-tree refresh thread
  kPower,            // resume notices (they ask the tree refresh) and keep-awake
  kGuiChannels,      // the GUI program, its five channels and their listeners
  kTransfers,        // the download, upload and watchdog threads
  kWorkQueue,        // the delayed work queue's worker
  kDriverLoop,       // the driver channel's receive loop and the two flag requests
  kVolumes,          // at shutdown: unmount every volume
  kCount,
};

struct ClientModules {
  std::array<ClientModule*, static_cast<size_t>(ModuleSlot::kCount)> slots{};

  ClientModule*& operator[](ModuleSlot slot) { return slots[static_cast<size_t>(slot)]; }
  ClientModule* operator[](ModuleSlot slot) const { return slots[static_cast<size_t>(slot)]; }
};

// Steps of start-up that belong to other parts and start no thread; an empty
// function is an absent part.
struct StartupHooks {
  // The process-wide fault handler; the first step of all.
  std::function<void()> install_crash_handler;
  // True when an update is staged and its installer was started: the client
  // then ends at once.
  std::function<bool()> start_staged_update;
  // Releases drive letters that an earlier run left mounted.
  std::function<void()> release_stale_volumes;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_CLIENT_MODULE_H_
