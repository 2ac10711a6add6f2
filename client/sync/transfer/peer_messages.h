// Peer requests and posted data: the GUI program's three peer notifications
// become work items (a peer asks which ranges of a file this client holds,
// a peer asks for a range, data arrives), and the four messages the client
// sends for them and for the transfers (the ranges held, a range of data,
// a request for a range, the drop of pending requests).
//
// Every send goes through one replaceable sender (SendToGui by default), so
// tests see each message the client would send.
#ifndef VESK_CLIENT_SYNC_PEER_MESSAGES_H_
#define VESK_CLIENT_SYNC_PEER_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "client/channel/gui_handlers.h"
#include "core/records.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::client {

// Route values (DATA_PATH) and the peer id the uploads name.
inline constexpr int32_t kPathServer = 3;
inline constexpr int64_t kUploadPeerId = 10;
// Most bytes a peer may ask for in one data request.
inline constexpr uint64_t kMaxPeerRequestBytes = 262144;

// Sends one serialised message on GUI channel `channel` (kGuiControl1,
// kGuiData1 or kGuiData3); the answer replaces *reply.
using PeerSendFn =
    std::function<ResultCode(int channel, const void* data, size_t length, std::string* reply)>;
// Installs `send`; an empty function restores SendToGui.
void SetPeerSender(PeerSendFn send);

// The dispatcher's rows (run on the GUI listener threads): each queues its
// work item for a mounted drive, and nothing otherwise.
void OnMsgPeerQueryFile(const PeerQueryFileArgs& args);
void OnMsgPeerGetData(const PeerGetDataArgs& args);
void OnMsgPeerPostData(const PeerPostDataArgs& args);

// The ranges of server file `file_id` this client holds, on data1. For a
// master-file query the file is the master and the answer comes from its
// diff inode; otherwise the diff inode of `file_id`, or of `guid` (answered
// without taking the peer's id). Nothing is sent for a file not held.
[[nodiscard]] ResultCode PostPeerFileInfo(int32_t drive, int64_t file_id, const Guid& guid,
                                          int64_t requester, int32_t to, bool is_master_file);

// What PeerPostDataOut sends.
struct PeerPostDataArgsOut {
  int32_t drive = 0;
  int64_t file_id = 0;
  Guid guid{};
  int64_t peer_id = 0;
  int32_t to_server = 0;
  uint64_t offset = 0;
  uint64_t length = 0;  // at most kMaxPeerRequestBytes when read here
  bool want_answer = false;
  const void* data = nullptr;  // none: read from the file's diff inode
  int32_t to = 0;
  int32_t cmd_id = 0;
};
// A range of data on data3. With an answer wanted, a non-zero status in it
// gives kVeskError.
[[nodiscard]] ResultCode PeerPostDataOut(const PeerPostDataArgsOut& args);

// Asks for a range of the diff inode `record` (control1).
[[nodiscard]] ResultCode SendPeerGetFile(int32_t drive, const core::InodeRecord& record,
                                         uint64_t offset, uint64_t length, int32_t priority,
                                         int32_t in_public);
// Drops the pending requests for server file `file_id` (control1).
[[nodiscard]] ResultCode SendPeerRemoveRequest(int32_t drive, int64_t file_id, const Guid& guid,
                                               int32_t clear_cache, uint64_t offset,
                                               uint64_t length);

// The work-item handlers (own the item).
struct WorkItem;
void PeerQueryFileFunc(WorkItem* item);
void PeerGetDataFunc(WorkItem* item);
void PeerPostDataFunc(WorkItem* item);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_PEER_MESSAGES_H_
