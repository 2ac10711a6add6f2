// The transfers' start-up slot (ModuleSlot::kTransfers): the diff queue's
// thread first, then the download, upload and watchdog threads. Also the
// wiring of the diff and peer code into the GUI dispatcher.
#ifndef VESK_CLIENT_APP_TRANSFERS_MODULE_H_
#define VESK_CLIENT_APP_TRANSFERS_MODULE_H_

#include "client/app/client_module.h"

namespace vesk::client {

class TransfersModule : public ClientModule {
 public:
  const char* name() const override { return "transfers"; }
  // StartTransferThreads: the diff queue, then the transfer threads.
  bool Start() override;
  // StopTransferThreads: the transfer threads, then the diff queue (which
  // waits for the item it runs and drops the rest).
  void Stop() override;
};

// Registers the version-copy command (211), the three peer messages (1116,
// 1118, 1119) with the process dispatcher, and GetFileDiffs as the request
// for a file's newer version.
void WireDiffCommands();

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_TRANSFERS_MODULE_H_
