#include "client/app/transfers_module.h"

#include "client/channel/gui_dispatcher.h"
#include "client/sync/diff_lists.h"
#include "client/sync/diff_queue.h"
#include "client/sync/peer_messages.h"
#include "client/sync/remote_settings.h"
#include "client/sync/transfers.h"
#include "client/sync/version_copy.h"

namespace vesk::client {

bool TransfersModule::Start() { return StartTransferThreads(); }

void TransfersModule::Stop() { StopTransferThreads(); }

void WireDiffCommands() {
  ProcessGuiDispatcher().UpdateHandlers([](GuiHandlers& h) {
    h.create_history_file = [](const CreateHistoryFileArgs& a) {
      OnCmdCreateHistoryFile(a.group_id, a.file_uuid, static_cast<uint32_t>(a.inode_no), a.file_id,
                             static_cast<uint32_t>(a.version));
    };
    h.peer_query_file = [](const PeerQueryFileArgs& a) { OnMsgPeerQueryFile(a); };
    h.peer_get_data = [](const PeerGetDataArgs& a) { OnMsgPeerGetData(a); };
    h.peer_post_data = [](const PeerPostDataArgs& a) { OnMsgPeerPostData(a); };
  });
  // A newer version announced by the server is fetched as the file's diff
  // files.
  SetFileDiffsRequest([](int32_t drive, int64_t file_id, const Guid& guid, int32_t local_version,
                         int32_t request_type, uint32_t inode_no) {
    if (local_version < 0) return kVeskError;
    return GetFileDiffs(drive, file_id, guid, static_cast<uint32_t>(local_version), request_type,
                        inode_no);
  });
}

}  // namespace vesk::client
