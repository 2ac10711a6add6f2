#include "client/app/power_module.h"

#include "client/sync/tree/dir_tree_refresh.h"
#include "client/volume/drive_index.h"
#include "platform/debug_log.h"
#include "platform/power.h"

namespace vesk::client {

bool PowerModule::Start() { return platform::GetPower().Start(OnResumeFromSleep); }

void PowerModule::Stop() { platform::GetPower().Stop(); }

void OnResumeFromSleep() {
  // With no drive mounted nothing is queued, and nothing is wrong.
  if (RequireUpdateLocalDirTree(kNoDrive, 0) != kVeskOk) {
    platform::DebugOutput("power", "resumed with no drive mounted");
  }
}

}  // namespace vesk::client
