#include "client/app/client_init.h"

#include <unistd.h>

#include <string>

#include "client/volume/volume_table.h"
#include "platform/app_data.h"
#include "platform/debug_log.h"
#include "platform/keep_awake.h"
#include "platform/power.h"
#include "platform/text.h"

namespace vesk::client {
namespace {

void MakeAppDataFolder(ClientState* state) {
  std::string base = platform::ApplicationDataPath();
  if (base.empty()) {
    platform::DebugOutput("client", "no application-data folder is known");
    return;
  }
  std::string folder = base + "/" + kAppDataFolderName;
  if (!platform::CreateFolder(folder)) {
    platform::DebugOutput("client", "cannot create the application-data folder");
  }
  state->app_data_folder = platform::Utf8ToUtf16(folder);
}

}  // namespace

void StartModule(ClientRuntime* runtime, ModuleSlot slot) {
  ClientModule* module = runtime->modules[slot];
  if (module == nullptr) return;
  bool started = module->Start();
  runtime->started[static_cast<size_t>(slot)] = started;
  if (!started) platform::DebugOutput("client", "module %s did not start", module->name());
}

void StopModule(ClientRuntime* runtime, ModuleSlot slot) {
  ClientModule* module = runtime->modules[slot];
  size_t index = static_cast<size_t>(slot);
  if (module == nullptr || !runtime->started[index]) return;
  module->Stop();
  runtime->started[index] = false;
}

[[nodiscard]] ResultCode ClientInit(ClientRuntime* runtime) {
  // The global state and the 26 contexts (kept for the life of the process);
  // the volume lock is a process-wide object that needs no creation.
  ResultCode rc = CreateVolumeTable();
  if (rc != kVeskOk) return rc;
  ClientState* state = GetClientState();
  MakeAppDataFolder(state);
  // Written before any module starts a thread that reads them (a mount can
  // arrive on a channel listener as soon as the GUI channels run).
  state->process_id = static_cast<uint32_t>(getpid());
  state->block_size = kClientBlockSize;

  StartModule(runtime, ModuleSlot::kCompanionBridge);
  StartModule(runtime, ModuleSlot::kTreeRefresh);
  StartModule(runtime, ModuleSlot::kPower);
  StartModule(runtime, ModuleSlot::kGuiChannels);
  StartModule(runtime, ModuleSlot::kTransfers);

  StartModule(runtime, ModuleSlot::kWorkQueue);
  StartModule(runtime, ModuleSlot::kDriverLoop);
  // Volumes are mounted later, when the GUI program asks; starting this slot
  // only marks it, so that shutdown unmounts them.
  StartModule(runtime, ModuleSlot::kVolumes);
  return kVeskOk;
}

void ClientUninit(ClientRuntime* runtime) {
  StopModule(runtime, ModuleSlot::kVolumes);
  StopModule(runtime, ModuleSlot::kDriverLoop);
  StopModule(runtime, ModuleSlot::kWorkQueue);
  platform::GetKeepAwake().SetExecutionState(platform::kExecutionContinuous);
  StopModule(runtime, ModuleSlot::kPower);
  StopModule(runtime, ModuleSlot::kGuiChannels);
  StopModule(runtime, ModuleSlot::kTransfers);
  StopModule(runtime, ModuleSlot::kCompanionBridge);
  StopModule(runtime, ModuleSlot::kTreeRefresh);
}

void KeepAwakeTest() {
  // The clocks' source of resume notices looks on this beat.
  platform::GetPower().Beat();
  for (int32_t i = 0; i < kDriveCount; ++i) {
    DriveContext* context = GetDriveContext(i);
    if (context != nullptr && context->GroupID.load(std::memory_order_acquire) != 0) {
      platform::GetKeepAwake().SetExecutionState(platform::kExecutionContinuous |
                                                 platform::kExecutionSystemRequired);
      return;
    }
  }
  platform::GetKeepAwake().SetExecutionState(platform::kExecutionContinuous);
}

}  // namespace vesk::client
