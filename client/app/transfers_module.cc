#include "client/app/transfers_module.h"

#include "client/channel/gui_dispatcher.h"
#include "client/sync/diff_queue.h"
#include "client/sync/version_copy.h"

namespace vesk::client {

bool TransfersModule::Start() { return StartDiffQueue(); }

void TransfersModule::Stop() { StopDiffQueue(); }

void WireDiffCommands() {
  ProcessGuiDispatcher().UpdateHandlers([](GuiHandlers& h) {
    h.create_history_file = [](const CreateHistoryFileArgs& a) {
      OnCmdCreateHistoryFile(a.group_id, a.file_uuid, static_cast<uint32_t>(a.inode_no), a.file_id,
                             static_cast<uint32_t>(a.version));
    };
  });
}

}  // namespace vesk::client
