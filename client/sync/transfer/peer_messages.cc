/*
 * Carries peer-to-peer file messages between the GUI channel and the drives. Incoming query-file,
 * get-data and post-data notifications are matched to their group's drive and stored as work items
 * on the diff container. Their handlers, run from the work queue, either answer with
 * PostPeerFileInfo or PeerPostDataOut, or write the received bytes through WritePostData and post
 * the item again after a failure. Outgoing messages are built into a block and handed to the
 * sender set by SetPeerSender, or to SendToGui when none is set. The address chain and the diff
 * file's bytes are read with the node locked, and the lock is released before the message goes
 * out.
 */
#include "client/sync/transfer/peer_messages.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "client/channel/gui_channels.h"
#include "client/common/guid_text.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/transfer/ad_chain.h"
#include "client/sync/transfer/post_data_write.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/sync/work/held_node.h"
#include "client/sync/work/work_item.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

using platform::DebugOutput;

constexpr char kTag[] = "PeerMessages";
constexpr int64_t kPeerServiceId = 0x7FFF;
constexpr uint32_t kRepostDelayMs = 3000;
// Most bytes one posted-data item carries.
constexpr uint64_t kMaxPostedBytes = 16 * kTransferBlockSize;

// Kind 27.
struct PeerQueryFileItem {
  WorkItem item;
  int64_t client_id;
  int64_t file_id;
  Guid guid;
  int32_t is_master_file;
  int32_t from;
};

// Kind 28.
struct PeerGetDataItem {
  WorkItem item;
  int64_t client_id;
  int64_t file_id;
  Guid guid;
  uint64_t offset;
  uint64_t length;
  int32_t from;
  int32_t cmd_id;
};

// Kind 29.
struct PeerPostDataItem {
  WorkItem item;
  int64_t file_id;
  Guid guid;
  uint64_t offset;
  uint32_t length;
  uint8_t* data;  // malloc block of the length rounded up to 512, owned
};

std::mutex& SenderLock() {
  // Allocated once and never deleted, so the lock is not destroyed along with the other statics;
  // the same holds for the slot below.
  static std::mutex* lock = new std::mutex();
  return *lock;
}
std::shared_ptr<const PeerSendFn>& SenderSlot() {
  static auto* slot = new std::shared_ptr<const PeerSendFn>();
  return *slot;
}

[[nodiscard]] ResultCode Send(int channel, const google::protobuf::MessageLite& message,
                              std::string* reply) {
  BuiltMessage built;
  if (ResultCode rc = BuildMessage(message, &built); rc != kVeskOk) return rc;
  std::shared_ptr<const PeerSendFn> send;
  {
    std::lock_guard<std::mutex> guard(SenderLock());
    // The sender is copied under the lock and called outside it. A SetPeerSender that runs
    // meanwhile replaces the slot without freeing the function in use.
    send = SenderSlot();
  }
  std::string ignored;
  // When no reply is wanted, the answer goes into a local string and is dropped.
  std::string* answer = reply != nullptr ? reply : &ignored;
  if (send != nullptr && *send) return (*send)(channel, built.data.get(), built.size, answer);
  return SendToGui(built.data.get(), built.size, answer, channel);
}

DriveContext* MountedContext(int32_t drive) {
  if (!IsDriveIndex(drive)) return nullptr;
  DriveContext* context = GetDriveContext(drive);
  // A drive counts as mounted while its GroupID is nonzero.
  return context != nullptr && context->GroupID.load() != 0 ? context : nullptr;
}

// The drive of a notification's group; -1 when none or not mounted.
int32_t MountedDriveOf(int32_t group_id) {
  const int32_t drive = GetDriveIndexByGroupId(static_cast<uint32_t>(group_id));
  return MountedContext(drive) != nullptr ? drive : -1;
}

bool IsZeroGuid(const Guid& guid) {
  const Guid zero{};
  return std::memcmp(&guid, &zero, sizeof(zero)) == 0;
}

Guid GuidOfText(const std::string& dashed) {
  Guid guid{};
  // Unparsable text gives the zero GUID, which PeerPostDataOut treats as having no GUID to look
  // up.
  if (!UuidFromStr(dashed, &guid)) guid = Guid{};
  return guid;
}

template <typename T>
T* NewItem(WorkItemKind kind, WorkItemHandler handler, WorkItemRelease release, int32_t drive) {
  T* item = AllocWorkItemOf<T>();
  if (item == nullptr) return nullptr;
  item->item.kind = kind;
  item->item.handler = handler;
  item->item.release = release;
  item->item.drive_index = drive;
  // Each peer item targets the diff container; Post sets the delay later.
  item->item.container = kDiffContainer;
  return item;
}

void Post(WorkItem* item, uint32_t delay_ms) {
  item->enqueue_tick = platform::GetClock().TickCount();
  item->delay_ms = delay_ms;
  // A refused post releases the item here; otherwise the handler releases it.
  if (PostWorkItem(item) == 0) ReleaseWorkItem(item);
}

void ReleasePostData(WorkItem* work) {
  auto* item = WorkItemAs<PeerPostDataItem>(work);
  std::free(item->data);
  FreeWorkItemBlock(work);
}

bool NodeExists(int32_t drive, int32_t container, int64_t file_id) {
  HeldNode node(drive, container, [&]() -> Mcb* {
    Mcb* found = FindMcbByFileId(drive, container, static_cast<uint64_t>(file_id));
    return found != nullptr && !found->detached() ? found : nullptr;
  });
  return node.get() != nullptr;
}

}  // namespace

void SetPeerSender(PeerSendFn send) {
  // An empty function leaves the slot null, so Send falls back to SendToGui.
  auto slot = send ? std::make_shared<const PeerSendFn>(std::move(send)) : nullptr;
  std::lock_guard<std::mutex> guard(SenderLock());
  SenderSlot() = std::move(slot);
}

void OnMsgPeerQueryFile(const PeerQueryFileArgs& a) {
  const int32_t drive = GetDriveIndexByGroupId(static_cast<uint32_t>(a.head.group_id));
  // Only the index is checked here; PostPeerFileInfo sends nothing for a drive that is not
  // mounted.
  if (!IsDriveIndex(drive)) return;
  auto* item = NewItem<PeerQueryFileItem>(kWorkPeerQueryFile, PeerQueryFileFunc, nullptr, drive);
  if (item == nullptr) return;
  item->client_id = a.head.client_id;
  item->file_id = a.head.file_id;
  item->guid = GuidOfText(a.head.file_uuid);
  item->is_master_file = a.is_master_file;
  item->from = a.from;
  Post(&item->item, 0);
}

void OnMsgPeerGetData(const PeerGetDataArgs& a) {
  const int32_t drive = MountedDriveOf(a.head.group_id);
  if (drive < 0) return;
  auto* item = NewItem<PeerGetDataItem>(kWorkPeerGetData, PeerGetDataFunc, nullptr, drive);
  if (item == nullptr) return;
  item->client_id = a.head.client_id;
  item->file_id = a.head.file_id;
  item->guid = GuidOfText(a.head.file_uuid);
  // Negative values become UINT64_MAX. PeerPostDataOut then finds the length above
  // kMaxPeerRequestBytes and the offset past the size, and answers without data.
  item->offset = a.offset < 0 ? UINT64_MAX : static_cast<uint64_t>(a.offset);
  item->length = a.length < 0 ? UINT64_MAX : static_cast<uint64_t>(a.length);
  item->from = a.from;
  item->cmd_id = a.head.cmd_id;
  Post(&item->item, 0);
}

void OnMsgPeerPostData(const PeerPostDataArgs& a) {
  const int32_t drive = MountedDriveOf(a.head.group_id);
  if (drive < 0 || a.offset < 0) {
    DebugOutput(kTag, "posted data for group %d at %lld dropped", a.head.group_id,
                static_cast<long long>(a.offset));
    return;
  }
  if (a.data.size() > kMaxPostedBytes) {
    DebugOutput(kTag, "drive %d: posted data of %zu bytes dropped", drive, a.data.size());
    return;
  }
  auto* item =
      NewItem<PeerPostDataItem>(kWorkPeerPostData, PeerPostDataFunc, ReleasePostData, drive);
  if (item == nullptr) return;
  // The buffer is rounded up to 512 bytes: 1000 bytes take 1024, and empty data still gets 512.
  const size_t rounded = a.data.empty() ? 512 : (a.data.size() + 511) / 512 * 512;
  item->data = static_cast<uint8_t*>(std::malloc(rounded));
  // The release frees the null buffer and then the block.
  if (item->data == nullptr) return ReleaseWorkItem(&item->item);
  // One copy of the data; only the padding after it is zeroed.
  if (!a.data.empty()) std::memcpy(item->data, a.data.data(), a.data.size());
  std::memset(item->data + a.data.size(), 0, rounded - a.data.size());
  item->file_id = a.head.file_id;
  item->guid = GuidOfText(a.head.file_uuid);
  item->offset = static_cast<uint64_t>(a.offset);
  // The length fits in 32 bits, since it is at most kMaxPostedBytes.
  item->length = static_cast<uint32_t>(a.data.size());
  Post(&item->item, 0);
}

[[nodiscard]] ResultCode PostPeerFileInfo(int32_t drive, int64_t file_id, const Guid& guid,
                                          int64_t requester, int32_t to, bool is_master_file) {
  DriveContext* context = MountedContext(drive);
  // If the drive is not mounted, or there is no master node or no diff node, nothing is sent and
  // the result is still kVeskOk.
  if (context == nullptr) return kVeskOk;
  uint32_t diff_inode = core::kNoInode;
  if (is_master_file) {
    HeldNode master(drive, kMainContainer, [&]() -> Mcb* {
      Mcb* found = FindMcbByFileId(drive, kMainContainer, static_cast<uint64_t>(file_id));
      return found != nullptr && !found->detached() ? found : nullptr;
    });
    if (master.get() == nullptr) return kVeskOk;
    // For a master file the diff node is the one its record links to; IsEndOfChain means there is
    // none.
    diff_inode = veskGetDiffLink(static_cast<uint32_t>(drive), master.get()->record);
  }
  HeldNode node(drive, kDiffContainer, [&]() -> Mcb* {
    Mcb* found = nullptr;
    if (is_master_file) {
      if (!IsEndOfChain(diff_inode)) found = McbOfInode(drive, kDiffContainer, diff_inode);
    } else {
      found = FindMcbByFileId(drive, kDiffContainer, static_cast<uint64_t>(file_id));
      // A copy known by its GUID only answers too; it keeps its own id.
      if (found == nullptr || found->detached()) {
        found = FindMcbByFileUuid(drive, kDiffContainer, guid);
      }
    }
    return found != nullptr && !found->detached() ? found : nullptr;
  });
  if (node.get() == nullptr) return kVeskOk;
  core::InodeRecord* record = node.get()->record;

  VeskMsgPeerPostFileInfo m;
  FillCmdHeadEx(m.mutable_cmdhead(), context, MSG_TYPE_Msg, MSG_PeerPostFileInfo, kPeerServiceId,
                file_id, record, kMainContainer);
  m.set_priority(VESK_User_Normal);
  m.set_peerid(requester);
  // A to value of 2 is sent as kPathServer; other values go as they are.
  m.set_to(static_cast<DATA_PATH>(to == 2 ? kPathServer : to));
  if (is_master_file) {
    m.set_masterfileid(file_id);
    m.set_masterfileuuid(UuidToStr32(guid));
  } else {
    m.set_masterfileid(0);
  }
  node.Lock("PostPeerFileInfo", __LINE__);
  // Runs are listed only when the diff holds the whole file: it was made here, it is marked
  // complete, or it is filled up to its address count. Otherwise the message carries no data
  // records.
  const bool whole = record->fill_position == kMadeHere ||
                     (LoadSyncFlags(record) & kSyncDataComplete) != 0 ||
                     record->fill_position >= record->address_count;
  if (whole) {
    for (const ByteRun& run :
         CollectBlockRuns(drive, kDiffContainer, *record, 0, UINT32_MAX).present) {
      VeskP2pDataRec* rec = m.add_datarec();
      rec->set_offset(static_cast<int64_t>(run.offset));
      rec->set_len(static_cast<int64_t>(run.length));
    }
  }
  // Unlocked before sending, so the node is not held during the channel call.
  node.Unlock();
  return Send(kGuiData1, m, nullptr);
}

[[nodiscard]] ResultCode PeerPostDataOut(const PeerPostDataArgsOut& a) {
  DriveContext* context = MountedContext(a.drive);
  VeskMsgPeerPostData m;
  // want_answer makes the message an RPC, and its reply is parsed below.
  FillCmdHeadEx(m.mutable_cmdhead(), context, a.want_answer ? MSG_TYPE_Rpc : MSG_TYPE_Msg,
                MSG_PeerPostData, kPeerServiceId, a.file_id, nullptr, kDiffContainer);
  m.mutable_cmdhead()->set_fileuuid(UuidToStr32(a.guid));
  m.mutable_cmdhead()->set_cmdid(a.cmd_id);
  m.set_peerid(a.peer_id);
  m.set_toserver(a.to_server);
  m.set_to(static_cast<DATA_PATH>(a.to == 2 ? kPathServer : a.to));
  // Data given by the caller goes out as it is; otherwise the asked range is read from the diff
  // file.
  if (a.data != nullptr) {
    m.set_data(a.data, a.length);
    m.set_offset(static_cast<int64_t>(a.offset));
  } else if (context != nullptr) {
    HeldNode node(a.drive, kDiffContainer, [&]() -> Mcb* {
      Mcb* found = FindMcbByFileId(a.drive, kDiffContainer, static_cast<uint64_t>(a.file_id));
      // A copy whose server id has not come back yet is found by its GUID.
      if ((found == nullptr || found->detached()) && !IsZeroGuid(a.guid)) {
        found = FindMcbByFileUuid(a.drive, kDiffContainer, a.guid);
      }
      return found != nullptr && !found->detached() ? found : nullptr;
    });
    if (node.get() != nullptr) {
      node.Lock("_VeskPeerPostDataOut", __LINE__);
      core::InodeRecord* record = node.get()->record;
      const uint64_t size = record->size;
      // A peer's range: at most one request's worth, inside the file.
      uint64_t length = a.length <= kMaxPeerRequestBytes ? a.length : 0;
      if (a.offset >= size) length = 0;
      // For example, with size 1000, offset 600 and length 800, the length is cut to 400.
      if (length > size - std::min(a.offset, size)) length = size - a.offset;
      {
        LoadedCoreInode master(a.drive, kMainContainer, record->master_inode);
        // The master's id is sent only when the master record claims this diff.
        if (master.get() != nullptr && DiffBelongsTo(*record, *master.get())) {
          m.set_masterfileid(static_cast<int64_t>(master.get()->file_id));
        }
      }
      if (length > 0) {
        // The buffer is rounded up to 512 bytes, so a length of 400 gets 512.
        std::vector<uint8_t> buffer((length + 511) / 512 * 512);
        uint32_t done = 0;
        // The 64-bit offset is passed as low and high halves. A read that fails, returns nothing,
        // or returns more than asked leaves the message without data.
        if (veskReadInode(static_cast<uint32_t>(a.drive), kDiffContainer, node.get()->inode_number,
                          static_cast<uint32_t>(a.offset), static_cast<uint32_t>(a.offset >> 32),
                          static_cast<uint32_t>(length), buffer.data(), &done, 1,
                          context->cipher) == kVeskOk &&
            done > 0 && done <= length) {
          m.set_data(buffer.data(), done);
          m.set_offset(static_cast<int64_t>(a.offset));
        }
      }
      node.Unlock();
    }
  }
  std::string reply;
  const ResultCode rc = Send(kGuiData3, m, &reply);
  // When no answer is wanted, only the send's result counts.
  if (rc != kVeskOk || !a.want_answer) return rc;
  VeskRetStatus status;
  if (ParseMessage(reply.data(), reply.size(), &status) != kVeskOk) return kVeskError;
  // A reply that does not parse, or any status other than VESK2_SUCCESS, gives kVeskError.
  return status.status().status() == VESK2_SUCCESS ? kVeskOk : kVeskError;
}

[[nodiscard]] ResultCode SendPeerGetFile(int32_t drive, const core::InodeRecord& record,
                                         uint64_t offset, uint64_t length, int32_t priority,
                                         int32_t in_public) {
  DriveContext* context = MountedContext(drive);
  if (context == nullptr) return kVeskError;
  VeskCmdPeerGetFile m;
  FillCmdHead(m.mutable_cmdhead(), context, MSG_TYPE_Msg, CMD_PeerGetFile, kPeerServiceId, &record,
              kDiffContainer);
  m.set_offset(static_cast<int64_t>(offset));
  m.set_len(static_cast<int64_t>(length));
  m.set_clearpendingrequest(0);
  m.set_priority(priority);
  m.set_inpublic(in_public);
  return Send(kGuiControl1, m, nullptr);
}

[[nodiscard]] ResultCode SendPeerRemoveRequest(int32_t drive, int64_t file_id, const Guid& guid,
                                               int32_t clear_cache, uint64_t offset,
                                               uint64_t length) {
  DriveContext* context = MountedContext(drive);
  if (context == nullptr) return kVeskError;
  VeskCmdPeerRemoveRequest m;
  FillCmdHeadEx(m.mutable_cmdhead(), context, MSG_TYPE_Rpc, CMD_PeerRemoveRequest, kPeerServiceId,
                file_id, nullptr, kDiffContainer);
  m.mutable_cmdhead()->set_fileuuid(UuidToStr32(guid));
  m.set_clearcache(clear_cache);
  m.set_offset(static_cast<int64_t>(offset));
  m.set_len(static_cast<int64_t>(length));
  // The message is sent as an RPC, but no reply is kept, so the result is only the send's.
  return Send(kGuiControl1, m, nullptr);
}

void PeerQueryFileFunc(WorkItem* work) {
  auto* item = WorkItemAs<PeerQueryFileItem>(work);
  // A failure is only logged, and the item is released either way.
  LogIfFailed(PostPeerFileInfo(work->drive_index, item->file_id, item->guid, item->client_id,
                               item->from, item->is_master_file != 0),
              "peer file info");
  ReleaseWorkItem(work);
}

void PeerGetDataFunc(WorkItem* work) {
  auto* item = WorkItemAs<PeerGetDataItem>(work);
  // No data is given, so PeerPostDataOut reads the asked range from the diff file.
  PeerPostDataArgsOut out;
  out.drive = work->drive_index;
  out.file_id = item->file_id;
  out.guid = item->guid;
  out.peer_id = item->client_id;
  out.offset = item->offset;
  out.length = item->length;
  out.to = item->from;
  out.cmd_id = item->cmd_id;
  LogIfFailed(PeerPostDataOut(out), "peer data answer");
  ReleaseWorkItem(work);
}

void PeerPostDataFunc(WorkItem* work) {
  auto* item = WorkItemAs<PeerPostDataItem>(work);
  const int32_t drive = work->drive_index;
  // Data is dropped when the drive is no longer mounted or the file is no longer in the diff
  // container.
  if (MountedContext(drive) == nullptr || !NodeExists(drive, kDiffContainer, item->file_id)) {
    DebugOutput(kTag, "drive %d: posted data for file %lld, which is not here; dropped", drive,
                static_cast<long long>(item->file_id));
    return ReleaseWorkItem(work);
  }
  const ResultCode written =
      WritePostData(drive, item->file_id, item->offset, item->length, item->data);
  if (written == kVeskOk) return ReleaseWorkItem(work);
  DebugOutput(kTag, "drive %d: posted data for file %lld not written (0x%x); again in %u ms", drive,
              static_cast<long long>(item->file_id), written, kRepostDelayMs);
  // A failed write posts the same item, data included, again after kRepostDelayMs. It keeps
  // retrying while the file is there and the write fails, and is released only on success or a
  // drop.
  Post(work, kRepostDelayMs);
}

}  // namespace vesk::client
