// The transfers' start-up slot (ModuleSlot::kTransfers): the diff queue's
// thread, and the download, upload and watchdog threads once they exist.
// Also the wiring of the diff code into the GUI dispatcher.
#ifndef VESK_CLIENT_APP_TRANSFERS_MODULE_H_
#define VESK_CLIENT_APP_TRANSFERS_MODULE_H_

#include "client/app/client_module.h"

namespace vesk::client {

class TransfersModule : public ClientModule {
 public:
  const char* name() const override { return "transfers"; }
  // StartDiffQueue.
  bool Start() override;
  // StopDiffQueue: waits for the item it runs, drops the rest.
  void Stop() override;
};

// Registers the version-copy command (211) with the process dispatcher, and
// GetFileDiffs as the request for a file's newer version.
void WireDiffCommands();

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_TRANSFERS_MODULE_H_
