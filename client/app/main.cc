// VeskClient: the sync client's process.
#include "client/app/client_app.h"
#include "client/app/work_queue_module.h"
#include "client/channel/gui_module.h"
#include "platform/crash_handler.h"

int main() {
  using vesk::client::ModuleSlot;
  vesk::client::WorkQueueModule work_queue;
  vesk::client::GuiChannelsModule gui_channels;

  vesk::client::ClientOptions options;
  options.hooks.install_crash_handler = [] { vesk::platform::InstallCrashHandler(); };
  // Parts not yet in the program have no module here, and the driver loop
  // waits for a driver to talk to.
  options.modules[ModuleSlot::kGuiChannels] = &gui_channels;
  options.modules[ModuleSlot::kWorkQueue] = &work_queue;
  return vesk::client::RunClient(options);
}
