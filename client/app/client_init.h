// ClientInit and ClientUninit: the global start-up and teardown that the
// main window runs when it opens and after it has ended.
#ifndef VESK_CLIENT_APP_CLIENT_INIT_H_
#define VESK_CLIENT_APP_CLIENT_INIT_H_

#include <array>

#include "client/app/client_module.h"
#include "util/result_code.h"

namespace vesk::client {

// The application-data folder's own name, below the system's folder.
inline constexpr char kAppDataFolderName[] = "Quibex";

// What ClientInit started, so that ClientUninit stops exactly that.
struct ClientRuntime {
  ClientModules modules;
  std::array<bool, static_cast<size_t>(ModuleSlot::kCount)> started{};
};

// Builds the global state and the 26 drive contexts, then starts the
// modules in order: bridge, tree refresh, power, GUI channels, transfers,
// work queue, driver loop. kVeskNoMoreMemory when the table cannot be made (no
// module is started then).
[[nodiscard]] ResultCode ClientInit(ClientRuntime* runtime);

// Stops what ClientInit started, in the teardown order: unmount all volumes,
// driver loop, work queue, let the machine sleep (and stop the power
// watch), GUI channels, transfers, bridge, tree refresh.
void ClientUninit(ClientRuntime* runtime);

// The keep-awake test of the 8-second timer: the machine is kept awake while
// any drive is mounted. The beat also lets the power watch look at the
// clocks for a resume.
void KeepAwakeTest();

// Starts or stops one slot's module (absent slots are skipped).
void StartModule(ClientRuntime* runtime, ModuleSlot slot);
void StopModule(ClientRuntime* runtime, ModuleSlot slot);

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_CLIENT_INIT_H_
