/*
 * Binds the transfer threads to the module's Start and Stop. WireDiffCommands routes
 * GUI-dispatcher commands to the diff and peer code, and installs the single and batch requests
 * for a file's newer version.
 */
#include "client/app/transfers_module.h"

#include <vector>

#include "client/channel/gui_dispatcher.h"
#include "client/sync/diff/diff_lists.h"
#include "client/sync/diff/diff_queue.h"
#include "client/sync/diff/version_copy.h"
#include "client/sync/remote/remote_settings.h"
#include "client/sync/transfer/peer_messages.h"
#include "client/sync/transfer/transfers.h"

namespace vesk::client {

bool TransfersModule::Start() { return StartTransferThreads(); }

void TransfersModule::Stop() { StopTransferThreads(); }

void WireDiffCommands() {
  ProcessGuiDispatcher().UpdateHandlers([](GuiHandlers& h) {
    h.create_history_file = [](const CreateHistoryFileArgs& a) {
      // The dispatcher's inode number and version are narrowed to uint32_t for the version-copy
      // handler.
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
    // A negative local version is answered with kVeskError instead of being cast to a huge
    // unsigned version.
    if (local_version < 0) return kVeskError;
    return GetFileDiffs(drive, file_id, guid, static_cast<uint32_t>(local_version), request_type,
                        inode_no);
  });
  // Every result starts as kVeskError, and `asked` maps each queued master back to its index in
  // `files`. For example, versions {3, -1, 5} give two masters and asked {0, 2}, so result 1 stays
  // kVeskError.
  SetFileDiffsBatchRequest(
      [](int32_t drive, int32_t request_type, const std::vector<VersionWanted>& files) {
        std::vector<ResultCode> results(files.size(), kVeskError);
        std::vector<DiffListMaster> masters;
        std::vector<size_t> asked;
        for (size_t i = 0; i < files.size(); ++i) {
          if (files[i].local_version < 0) continue;  // as one asked for alone
          masters.push_back({files[i].file_id, files[i].guid,
                             static_cast<uint32_t>(files[i].local_version), files[i].inode_no});
          asked.push_back(i);
        }
        const std::vector<ResultCode> answered = GetFileDiffsOfMany(drive, masters, request_type);
        // Bounded by both sizes, so a shorter answer leaves the remaining entries as kVeskError.
        for (size_t k = 0; k < asked.size() && k < answered.size(); ++k) {
          results[asked[k]] = answered[k];
        }
        return results;
      });
}

}  // namespace vesk::client
