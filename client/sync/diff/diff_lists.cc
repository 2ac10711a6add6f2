#include "client/sync/diff/diff_lists.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/diff/diff_inode_names.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

using platform::DebugOutput;

constexpr char kTag[] = "DiffLists";
constexpr int64_t kDiffServiceId = 0x7FFF;

using core::InodeRecord;

// A diff inode named after `guid` that another master left in the Diff
// folder gives way: the chain of a file that became a conflict copy still
// holds the server's diff files until the next rescan, and the entry that
// took over the file's server identity asks for the same ones. One that is
// already this master's stays (the inode then cannot be made again).
void DropStaleDiffNamed(int32_t drive, const Guid& guid, const InodeRecord& master) {
  const int32_t folder = GetDriveContext(drive)->special_folders[kSpecialDiffFolder].load();
  if (folder < 0) return;
  uint32_t stale = core::kNoInode;
  {
    HeldNode node(drive, kDiffContainer, [&]() -> Mcb* {
      Mcb* parent = McbOfInode(drive, kDiffContainer, static_cast<uint32_t>(folder));
      return parent == nullptr
                 ? nullptr
                 : FindChildMcbByName(drive, kDiffContainer, parent, GuidDiffName(guid));
    });
    const InodeRecord* old = node.get() != nullptr ? node.get()->record : nullptr;
    if (old == nullptr) return;
    if (old->master_inode == master.inode_number &&
        std::memcmp(old->master_guid, master.guid, sizeof(old->master_guid)) == 0) {
      return;
    }
    stale = node.get()->inode_number;
  }
  LogIfFailed(DeleteDiffInode(drive, stale), "deleting a diff inode another file left");
}

// The diff inode of record `file` for master `master`; none when the record
// is unusable or the inode cannot be made.
InodeRecord* CreateServerDiffInode(int32_t drive, const VeskFile& file, const InodeRecord& master) {
  Guid guid{};
  std::string text = file.uuid();
  if (text.size() == 32) text = UuidStr32To36(text).value_or("");
  if (!UuidFromStr(text, &guid)) return nullptr;
  DropStaleDiffNamed(drive, guid, master);
  NewInodeFields f;
  f.creation_time = f.access_time = f.write_time = UnixTimeToFileTime(file.ctime());
  f.attributes = static_cast<uint8_t>(file.fsflags());
  f.size = file.size() > 0 ? static_cast<uint64_t>(file.size()) : 0;
  f.file_id = static_cast<uint64_t>(file.id());
  f.guid = guid;
  f.server_flag_bits = static_cast<uint32_t>(file.veskflags());
  f.sync_flag_bits = static_cast<uint32_t>(file.fsflags());
  f.key_word = static_cast<uint32_t>(file.key());
  f.version = static_cast<uint32_t>(file.version());
  f.base_version = static_cast<uint32_t>(file.orgversion());
  f.diff_type = static_cast<uint32_t>(file.difftype());
  f.diff_file_id = static_cast<uint64_t>(file.serverid());
  InodeRecord* diff = CreateNamedDiffInode(drive, &f);
  if (diff == nullptr) return nullptr;
  diff->master_size = file.masterfilesize() > 0 ? static_cast<uint64_t>(file.masterfilesize()) : 0;
  diff->master_inode = master.inode_number;
  std::memcpy(diff->master_guid, master.guid, sizeof(diff->master_guid));
  diff->fill_position = 0;
  return diff;
}

// Makes the diff inodes of one packet in master `inode`, which must carry
// `guid`. kVeskError for a master that does not load or is another file now
// (its inode was replaced while the list was on its way): the caller asks
// again for the file as it is then.
[[nodiscard]] ResultCode TakePacket(int32_t drive, const VeskDiffFilePacket& packet, uint32_t inode,
                                    const Guid& guid, bool notify_and_fetch) {
  LoadedCoreInode master(drive, kMainContainer, inode);
  InodeRecord* m = master.get();
  if (m == nullptr || std::memcmp(m->guid, &guid, sizeof(m->guid)) != 0) {
    platform::DebugTrace(kTag, "drive %d: diff list of file %lld: inode %u %s; not taken", drive,
                         static_cast<long long>(packet.masterfileid()), inode,
                         m == nullptr ? "is gone" : "holds another file now");
    return kVeskError;
  }
  if (packet.difffiles_size() == 0) return kVeskOk;  // the versions stay as they are
  std::shared_ptr<const QueueHooks> hooks = GetQueueHooks();
  // A full copy may be fetched on access only (its kSyncAccessOnDemand kept)
  // unless the file is one of few diffs under the priority folder.
  DriveContext* context = GetDriveContext(drive);
  bool few = true;
  const int32_t priority = context->special_folders[kSpecialPriorityFolder].load();
  if (priority >= 0 &&
      veskIsInodeUnderInode(static_cast<uint32_t>(drive), kMainContainer,
                            static_cast<uint32_t>(priority), m->inode_number) == 1) {
    few = packet.difffiles_size() < 2;
  }
  const bool fetch_now =
      context->AccessOnDemand.load() != 0 && (LoadSyncFlags(m) & kSyncAccessOnDemand) == 0 && few;
  uint32_t newest = 0;
  for (const VeskFile& file : packet.difffiles()) {
    newest = std::max(newest, static_cast<uint32_t>(file.version()));
    InodeRecord* diff = CreateServerDiffInode(drive, file, *m);
    if (diff == nullptr) {
      DebugOutput(kTag, "drive %d: a diff inode of inode %u could not be made", drive,
                  m->inode_number);
      continue;
    }
    if (file.difftype() == static_cast<int32_t>(kDiffFull)) {
      {
        // The open path reads the link under the tree lock.
        std::lock_guard<std::recursive_mutex> tree(*TreeLock(drive, kMainContainer));
        LogIfFailed(veskSetDiffLink(static_cast<uint32_t>(drive), m, diff->inode_number),
                    "link of a received full copy");
      }
      if (fetch_now) ClearSyncFlags(diff, kSyncAccessOnDemand);
    }
    LinkDiffIntoChain(drive, m, diff);
    SetMasterDiffState(drive, m, static_cast<uint32_t>(file.difftype()), 0, notify_and_fetch);
    if (notify_and_fetch && hooks->queue_transfer) hooks->queue_transfer(drive, diff, true);
  }
  m->base_version = m->version;
  m->version = newest;
  return kVeskOk;
}

// Whether `packet` is the list of `master`: by the server file id when the
// packet gives one, else by the inode number it repeats.
bool PacketNames(const VeskDiffFilePacket& packet, const DiffListMaster& master) {
  if (packet.masterfileid() != 0) return packet.masterfileid() == master.file_id;
  return packet.masterinodeno() == static_cast<int32_t>(master.inode);
}

// The request for several masters, its head filled from the drive alone.
VeskCmdGetDiffFiles ListRequest(const DriveContext& context,
                                const std::vector<DiffListMaster>& masters, int32_t type) {
  VeskCmdGetDiffFiles request;
  VeskCmdHead* head = request.mutable_cmdhead();
  head->set_msgtype(MSG_TYPE_Rpc);
  head->set_groupuuid(context.GroupUUID);
  head->set_groupid(static_cast<int32_t>(context.GroupID.load()));
  head->set_serviceid(kDiffServiceId);
  head->set_cmdtype(CMD_GetDiffFiles);
  request.set_type(type);
  for (const DiffListMaster& m : masters) {
    VeskMasterFile* one = request.add_masterfiles();
    one->set_fileid(m.file_id);
    one->set_version(static_cast<int32_t>(m.version));
    one->set_inodeno(static_cast<int32_t>(m.inode));
    one->set_fileuuid(UuidToStr36(m.guid));
  }
  return request;
}

[[nodiscard]] ResultCode AskForDiffFiles(const VeskCmdGetDiffFiles& request,
                                         VeskRetGetDiffFiles* reply) {
  BuiltMessage built;
  ResultCode rc = BuildMessage(request, &built);
  if (rc != kVeskOk) return rc;
  std::shared_ptr<const QueueHooks> hooks = GetQueueHooks();
  if (!hooks->send) return kVeskError;
  std::string answer;
  rc = hooks->send(built.data.get(), built.size, &answer);
  if (rc != kVeskOk) return rc;
  if (ParseMessage(answer.data(), answer.size(), reply) != kVeskOk) return kVeskError;
  return reply->status().status() == VESK2_SUCCESS ? kVeskOk : kVeskError;
}

}  // namespace

[[nodiscard]] ResultCode GetFileDiffs(int32_t drive, int64_t file_id, const Guid& guid,
                                      uint32_t version, int32_t type, uint32_t master_inode) {
  return platform::GuardedCall<ResultCode>(kVeskError, [&]() -> ResultCode {
    DriveContext* context = GetDriveContext(drive);
    if (context == nullptr) return kVeskError;
    VeskCmdGetDiffFiles request;
    FillCmdHeadEx(request.mutable_cmdhead(), context, MSG_TYPE_Rpc, CMD_GetDiffFiles,
                  kDiffServiceId, file_id, nullptr, kDiffContainer);
    request.mutable_cmdhead()->set_fileuuid(UuidToStr32(guid));
    request.set_type(type);
    VeskMasterFile* one = request.add_masterfiles();
    one->set_fileid(file_id);
    one->set_version(static_cast<int32_t>(version));
    one->set_fileuuid(UuidToStr32(guid));
    one->set_inodeno(static_cast<int32_t>(master_inode));
    VeskRetGetDiffFiles reply;
    const ResultCode rc = AskForDiffFiles(request, &reply);
    if (rc != kVeskOk) return rc;
    if (reply.files_size() == 0) return kVeskOk;
    // A list of the file asked about goes to the inode asked with, whatever
    // inode number the answer repeats: the GUID check tells whether that
    // inode still is the file. A list of another file is asked for again.
    const VeskDiffFilePacket& packet = reply.files(0);
    if (!PacketNames(packet, {file_id, guid, version, master_inode})) {
      platform::DebugTrace(kTag, "drive %d: diff list of file %lld (inode %u) names another file",
                           drive, static_cast<long long>(file_id), master_inode);
      return kVeskError;
    }
    return TakePacket(drive, packet, master_inode, guid, true);
  });
}

std::vector<ResultCode> GetFileDiffsOfMany(int32_t drive,
                                           const std::vector<DiffListMaster>& masters,
                                           int32_t type) {
  std::vector<ResultCode> results(masters.size(), kVeskError);
  platform::GuardedCall([&] {
    DriveContext* context = GetDriveContext(drive);
    if (context == nullptr || masters.empty()) return;
    // The same request as the list after a merge: only the answer is taken
    // differently.
    const VeskCmdGetDiffFiles request = ListRequest(*context, masters, type);
    VeskRetGetDiffFiles reply;
    const ResultCode rc = AskForDiffFiles(request, &reply);
    if (rc != kVeskOk) return std::fill(results.begin(), results.end(), rc);
    std::vector<bool> taken(masters.size(), false);
    bool unmatched = false;
    for (const VeskDiffFilePacket& packet : reply.files()) {
      // A packet names its master by server file id (by inode number when
      // it gives none), and the master must still carry the GUID it was
      // asked for with; one packet per master.
      size_t i = 0;
      while (i < masters.size() && (taken[i] || !PacketNames(packet, masters[i]))) {
        ++i;
      }
      if (i == masters.size()) {
        unmatched = true;
        continue;
      }
      taken[i] = true;
      results[i] = TakePacket(drive, packet, masters[i].inode, masters[i].guid, true);
    }
    for (size_t i = 0; i < masters.size(); ++i) {
      if (taken[i]) continue;
      // Left out of a clean answer, the server holds no such file. Beside a
      // packet that named no asked master, the file's list may be that
      // packet: asking again must not be skipped, or the file would keep
      // its old content while the server holds a newer one.
      results[i] = unmatched ? kVeskError : kVeskOk;
      if (unmatched) {
        platform::DebugTrace(kTag, "drive %d: diff list of file %lld (inode %u) not in the answer",
                             drive, static_cast<long long>(masters[i].file_id), masters[i].inode);
      }
    }
  });
  return results;
}

void GetDiffFilesForList(int32_t drive, const std::vector<DiffListMaster>& masters, int32_t type) {
  platform::GuardedCall([&] {
    DriveContext* context = GetDriveContext(drive);
    if (context == nullptr || masters.empty()) return;
    const VeskCmdGetDiffFiles request = ListRequest(*context, masters, type);
    VeskRetGetDiffFiles reply;
    if (AskForDiffFiles(request, &reply) != kVeskOk) return;
    for (const VeskDiffFilePacket& packet : reply.files()) {
      // Each packet's master must be one of the list's, with its GUID.
      auto asked = std::find_if(masters.begin(), masters.end(),
                                [&](const DiffListMaster& m) { return PacketNames(packet, m); });
      if (asked == masters.end()) continue;
      LogIfFailed(TakePacket(drive, packet, asked->inode, asked->guid, false),
                  "taking a diff list packet");
    }
  });
}

}  // namespace vesk::client
