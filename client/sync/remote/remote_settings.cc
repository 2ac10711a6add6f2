/*
 * Turns server notices about flags, access, versions, labels, read-only state and network speed
 * into changes on mounted drives. Notices that touch one file are posted as work items and handled
 * later on the work queue. Each handler first checks that the drive slot still carries the posted
 * group, then finds the file's node and holds it while changing it. Version notices ask the server
 * for newer content through callbacks installed with SetFileDiffsRequest and
 * SetFileDiffsBatchRequest. Due version notices of one drive are gathered into batched requests,
 * and failed asks are retried until a bound is reached.
 */
#include "client/sync/remote/remote_settings.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "client/channel/shell_notices.h"
#include "client/common/result_log.h"
#include "client/common/server_flags.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/remote/remote_notice.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/sync/work/held_node.h"
#include "client/sync/work/work_item.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_path.h"
#include "client/volume/volume_table.h"
#include "platform/case_fold.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/drive_shell.h"
#include "platform/shell_notify.h"

namespace vesk::client {
namespace {

using platform::DebugOutput;

constexpr char kTag[] = "RemoteSettings";

// Kind 11.
struct RemoteSetFlagsItem {
  // Must stay first: the handlers reach this struct from the WorkItem pointer they are given.
  WorkItem item;
  int32_t group_id;
  int64_t file_id;
  uint32_t flags;
  // Nonzero clears the bits in flags, zero sets them.
  int32_t clear;
  // Nonzero selects the diff container and may trigger a transfer once the read-only flag is
  // cleared.
  int32_t diff_file;
};

// Kind 14.
struct SetAccessItem {
  WorkItem item;
  int32_t group_id;
  int64_t file_id;
  uint32_t access;
};

// Kind 20.
struct RemoteSetVersionItem {
  WorkItem item;
  int32_t group_id;
  int64_t file_id;
  Guid file_guid;
  // The server's version; nothing is asked when the local version is already at least this.
  int32_t version;
  int64_t size;
  // Counts retries so RetryVersionItem can stop at kRemoteVersionAttempts.
  uint32_t attempts;
};

// These heap objects are never destroyed, so they stay usable during static teardown; one mutex
// guards both callbacks.
std::mutex& DiffsRequestLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}
FileDiffsRequest& DiffsRequest() {
  static FileDiffsRequest* request = new FileDiffsRequest();
  return *request;
}
FileDiffsBatchRequest& DiffsBatchRequest() {
  static FileDiffsBatchRequest* request = new FileDiffsBatchRequest();
  return *request;
}

// Allocates a work item of type T and fills the common header; returns null when allocation fails,
// and callers then drop the notice.
template <typename T>
T* NewItem(WorkItemKind kind, WorkItemHandler handler, int32_t drive, int32_t container) {
  T* item = AllocWorkItemOf<T>();
  if (item == nullptr) return nullptr;
  item->item.kind = kind;
  item->item.handler = handler;
  item->item.drive_index = drive;
  item->item.container = container;
  return item;
}

// Stamps the enqueue tick; a zero return from PostWorkItem is taken as not queued, and the item is
// released here.
void Post(WorkItem* item) {
  item->enqueue_tick = platform::GetClock().TickCount();
  if (PostWorkItem(item) == 0) ReleaseWorkItem(item);
}

// The drive slot may have been remounted for another group since posting; the item is then
// dropped.
bool SameVolume(const WorkItem* item, int32_t group_id) {
  DriveContext* context = GetDriveContext(item->drive_index);
  return context != nullptr && context->GroupID.load() == static_cast<uint32_t>(group_id);
}

// The node of `file_id` in the item's container, held.
std::unique_ptr<HeldNode> FindItemNode(const WorkItem* item, int64_t file_id) {
  const int32_t drive = item->drive_index;
  const int32_t container = item->container;
  // A node that is found but detached counts as not found.
  auto node = std::make_unique<HeldNode>(drive, container, [&]() -> Mcb* {
    Mcb* found = FindMcbByFileId(drive, container, static_cast<uint64_t>(file_id));
    return found != nullptr && !found->detached() ? found : nullptr;
  });
  return node;
}

void RemoteSetFlagsFunc(WorkItem* work) {
  auto* item = WorkItemAs<RemoteSetFlagsItem>(work);
  if (!SameVolume(work, item->group_id)) return ReleaseWorkItem(work);
  std::unique_ptr<HeldNode> node = FindItemNode(work, item->file_id);
  // The file is gone, so there is nothing to update.
  if (node->get() == nullptr) return ReleaseWorkItem(work);
  core::InodeRecord* record = node->get()->record;
  node->Lock("RemoteSetFlagsFunc", __LINE__);
  // The flag bits change only under the node lock, and only the requested bits are touched.
  if (item->clear != 0) {
    record->server_flags &= ~item->flags;
  } else {
    record->server_flags |= item->flags;
  }
  node->Unlock();
  // A diff file whose data is complete on the server (kServerReadOnly
  // cleared) can be fetched.
  if (item->diff_file != 0 && item->clear != 0 && (item->flags & kServerReadOnly) != 0) {
    std::shared_ptr<const QueueHooks> hooks = GetQueueHooks();
    // The hook is optional; without queue_transfer no fetch is started.
    if (hooks->queue_transfer) hooks->queue_transfer(work->drive_index, record, true);
  }
  ReleaseWorkItem(work);
}

void SetAccessFunc(WorkItem* work) {
  auto* item = WorkItemAs<SetAccessItem>(work);
  if (!SameVolume(work, item->group_id)) return ReleaseWorkItem(work);
  std::unique_ptr<HeldNode> node = FindItemNode(work, item->file_id);
  if (node->get() == nullptr) return ReleaseWorkItem(work);
  node->Lock("SetAccessFunc", __LINE__);
  node->get()->record->acl_word = item->access;
  node->Unlock();
  std::u16string path;
  // The shell is told about the change only when a path from the root can be built; a failure
  // changes nothing else.
  if (GetMcbPath(work->drive_index, kMainContainer, core::kRootInode, node->get(), &path) ==
      kVeskOk) {
    NotifyShellChange(path, platform::kShcneUpdateItem, u"");
  }
  ReleaseWorkItem(work);
}

// Posts the item again after the retry delay, or releases it once it has
// tried the bound.
void RetryVersionItem(RemoteSetVersionItem* item, const char* why) {
  WorkItem* work = &item->item;
  // attempts is counted up before the compare, so the call that brings it to
  // kRemoteVersionAttempts gives up.
  if (++item->attempts >= kRemoteVersionAttempts) {
    DebugOutput(kTag, "drive %d: file %lld: %s %u times; left to a tree refresh", work->drive_index,
                static_cast<long long>(item->file_id), why, item->attempts);
    // The newer version would otherwise wait for an unrelated refresh.
    RequestTreeRefresh(work->drive_index, static_cast<uint32_t>(item->group_id));
    return ReleaseWorkItem(work);
  }
  // Puts the same item back on the process queue to run again after kRemoteVersionRetryMs.
  RequeueWorkItem(ProcessWorkQueue(), work, kRemoteVersionRetryMs);
}

// A version notice whose file is here and older: what to ask for it.
struct VersionAsk {
  RemoteSetVersionItem* item = nullptr;
  // A full request unless the file has a diff record.
  int32_t request_type = kDiffRequestFull;
  VersionWanted wanted;
};

// The ask of notice `item`, or none when the notice is done with (released)
// or waits for its file (queued again).
std::optional<VersionAsk> ExamineVersionItem(RemoteSetVersionItem* item) {
  WorkItem* work = &item->item;
  if (!SameVolume(work, item->group_id)) {
    ReleaseWorkItem(work);
    return std::nullopt;
  }
  VersionAsk ask;
  ask.item = item;
  ask.wanted.file_id = item->file_id;
  ask.wanted.guid = item->file_guid;
  {
    std::unique_ptr<HeldNode> node = FindItemNode(work, item->file_id);
    // The file may not be made yet: a tree merge that makes it from an
    // answer read before this version existed gives it an older version and
    // would never ask for this one. So the notice waits for it, within the
    // bound.
    if (node->get() == nullptr) {
      RetryVersionItem(item, "no file for a newer version");
      return std::nullopt;
    }
    const core::InodeRecord* record = node->get()->record;
    ask.wanted.local_version = static_cast<int32_t>(record->version);
    // A diff inode that is neither kNoInode nor 0 means a diff record exists, so only content
    // after the local version is asked for.
    if (record->diff_inode != core::kNoInode && record->diff_inode != 0) {
      ask.request_type = kDiffRequestAfterVersion;
    }
    ask.wanted.inode_no = node->get()->inode_number;
  }
  // Example: local v5 with notice v5 releases the item; local v4 with notice v5 returns an ask.
  if (ask.wanted.local_version >= item->version) {
    platform::DebugTrace(kTag, "drive %d: version %d of file %lld: inode %u has v%d",
                         work->drive_index, item->version, static_cast<long long>(item->file_id),
                         ask.wanted.inode_no, ask.wanted.local_version);
    ReleaseWorkItem(work);
    return std::nullopt;
  }
  platform::DebugTrace(kTag, "drive %d: version %d of file %lld: inode %u has v%d; asked",
                       work->drive_index, item->version, static_cast<long long>(item->file_id),
                       ask.wanted.inode_no, ask.wanted.local_version);
  return ask;
}

// Success ends the notice; any other result retries it within the bound.
void FinishVersionItem(RemoteSetVersionItem* item, ResultCode result) {
  platform::DebugTrace(kTag, "drive %d: version %d of file %lld: request %#x",
                       item->item.drive_index, item->version, static_cast<long long>(item->file_id),
                       result);
  if (result == kVeskOk) return ReleaseWorkItem(&item->item);
  RetryVersionItem(item, "version request failed");
}

// The callback is copied under the lock and called without it, so installing a new callback never
// waits on a request. An empty callback yields kVeskError and so a retry.
void AskOne(const VersionAsk& ask) {
  FileDiffsRequest request;
  {
    std::lock_guard<std::mutex> guard(DiffsRequestLock());
    request = DiffsRequest();
  }
  const WorkItem* work = &ask.item->item;
  FinishVersionItem(
      ask.item, request ? request(work->drive_index, ask.wanted.file_id, ask.wanted.guid,
                                  ask.wanted.local_version, ask.request_type, ask.wanted.inode_no)
                        : kVeskError);
}

// Asks for the files of `asks`, all of one drive and request type, in one
// request when there are several.
void AskTogether(const std::vector<VersionAsk>& asks, const FileDiffsBatchRequest& batch) {
  // A single ask, or the absence of a batch callback, goes one request per file.
  if (asks.size() == 1 || !batch) {
    for (const VersionAsk& ask : asks) AskOne(ask);
    return;
  }
  std::vector<VersionWanted> files;
  for (const VersionAsk& ask : asks) files.push_back(ask.wanted);
  const std::vector<ResultCode> results =
      batch(asks.front().item->item.drive_index, asks.front().request_type, files);
  for (size_t i = 0; i < asks.size(); ++i) {
    // Results are matched to asks by index. With 3 asks and 2 results, the third ask is treated as
    // kVeskError and retried.
    FinishVersionItem(asks[i].item, i < results.size() ? results[i] : kVeskError);
  }
}

// Declared ahead of its definition because its body compares against RemoteSetVersionFunc, which
// is defined below.
bool IsVersionItem(const WorkItem& w);

// Examines the item that is due first. If it needs an ask and a batch callback exists, it takes
// other due version items of the same drive and groups all the asks by request type.
void RemoteSetVersionFunc(WorkItem* work) {
  std::optional<VersionAsk> first = ExamineVersionItem(WorkItemAs<RemoteSetVersionItem>(work));
  if (!first) return;
  FileDiffsBatchRequest batch;
  {
    std::lock_guard<std::mutex> guard(DiffsRequestLock());
    batch = DiffsBatchRequest();
  }
  if (!batch) return AskOne(*first);
  // The notices of other files that are due as well go along: one round
  // trip instead of one each. A later notice of a file already asked for is
  // answered by the same answer, which lists the server's newest content.
  const int32_t drive = work->drive_index;
  // At most kVersionBatchLimit - 1 others are taken, so together with the first a batch holds at
  // most kVersionBatchLimit.
  std::vector<WorkItem*> others = ProcessWorkQueue().TakeDueMatching(
      [drive](const WorkItem& w) { return IsVersionItem(w) && w.drive_index == drive; },
      kVersionBatchLimit - 1);
  // Index 0 holds full requests and index 1 holds after-version requests, because one batch call
  // carries a single request type.
  std::vector<VersionAsk> by_type[2];
  by_type[first->request_type == kDiffRequestFull ? 0 : 1].push_back(*first);
  for (WorkItem* other : others) {
    std::optional<VersionAsk> ask = ExamineVersionItem(WorkItemAs<RemoteSetVersionItem>(other));
    if (!ask) continue;
    std::vector<VersionAsk>& same = by_type[ask->request_type == kDiffRequestFull ? 0 : 1];
    // Duplicates are checked only within the same type group; the first item's own file counts
    // too.
    const bool asked = std::any_of(same.begin(), same.end(), [&](const VersionAsk& a) {
      return a.wanted.file_id == ask->wanted.file_id;
    });
    if (asked) {
      ReleaseWorkItem(other);
      continue;
    }
    same.push_back(*ask);
  }
  for (const std::vector<VersionAsk>& asks : by_type) {
    if (!asks.empty()) AskTogether(asks, batch);
  }
}

bool IsVersionItem(const WorkItem& w) {
  // Both the kind and the handler must match for an item to join a version batch.
  return w.kind == kWorkRemoteSetVersion && w.handler == RemoteSetVersionFunc;
}

void PostSetVersionItem(int32_t drive, int32_t group_id, int64_t file_id, const Guid& file_guid,
                        int32_t version, int64_t size) {
  auto* item = NewItem<RemoteSetVersionItem>(kWorkRemoteSetVersion, RemoteSetVersionFunc, drive,
                                             kMainContainer);
  if (item == nullptr) return;
  item->group_id = group_id;
  item->file_id = file_id;
  item->file_guid = file_guid;
  item->version = version;
  item->size = size;
  Post(&item->item);
}

// Compared case-insensitively by IsMediaFile, without the dot.
constexpr std::array<std::u16string_view, 26> kMediaExtensions = {
    u"mp3", u"rmvb", u"rm",  u"avi",  u"wmv",  u"wmp", u"wm",   u"asf", u"flv",
    u"wma", u"wav",  u"aif", u"aifc", u"aiff", u"mid", u"midi", u"mpg", u"mpeg",
    u"mpe", u"mp4",  u"mov", u"3gp",  u"3gpp", u"ape", u"cda",  u"mkv"};

}  // namespace

// Replaces the single-file callback under the lock that AskOne copies it under.
void SetFileDiffsRequest(FileDiffsRequest request) {
  std::lock_guard<std::mutex> guard(DiffsRequestLock());
  DiffsRequest() = std::move(request);
}

void SetFileDiffsBatchRequest(FileDiffsBatchRequest request) {
  std::lock_guard<std::mutex> guard(DiffsRequestLock());
  DiffsBatchRequest() = std::move(request);
}

// Runs the shared notice filter, then posts the change for the work queue to apply.
void OnMsgSetVeskFlags(const MsgSetVeskFlagsArgs& args) {
  const int32_t drive = NoticeDrive(args.head, "flags");
  if (drive == kNoDrive) return;
  platform::DebugTrace(
      kTag, "drive %d: notice: flags %#x%s of file %lld%s", drive,
      static_cast<unsigned>(args.vesk_flags), args.clear_flag != 0 ? " cleared" : "",
      static_cast<long long>(args.head.file_id), args.diff_file != 0 ? " (a diff file)" : "");
  // A diff file lives in the second container, every other file in the main one.
  const int32_t container = args.diff_file != 0 ? kDiffContainer : kMainContainer;
  auto* item =
      NewItem<RemoteSetFlagsItem>(kWorkRemoteSetFlags, RemoteSetFlagsFunc, drive, container);
  if (item == nullptr) return;
  item->group_id = args.head.group_id;
  item->file_id = args.head.file_id;
  item->flags = static_cast<uint32_t>(args.vesk_flags);
  item->clear = args.clear_flag;
  item->diff_file = args.diff_file;
  Post(&item->item);
}

void OnMsgSetAcl(int32_t group_id, const std::string& group_uuid) {
  LogIfFailed(RequestVolumeAcl(group_id, group_uuid), "asking for a volume's access list");
}

// Only the group id is used: an unmounted group returns kVeskError without queuing anything.
[[nodiscard]] ResultCode RequestVolumeAcl(int32_t group_id, std::string_view /*group_uuid*/) {
  const int32_t drive = DriveOfGroup(group_id);
  if (drive == kNoDrive) return kVeskError;
  // The list is the drive's: the request names no file.
  core::InodeRecord placeholder{};
  const ResultCode result = QueueGetAclCmd(drive, kMainContainer, &placeholder);
  if (result != kVeskOk) DebugOutput(kTag, "drive %d: access-list request not queued", drive);
  return result;
}

// Drops FileID 0 and unmounted groups; unlike the notice path, no sender check is made here.
void PostSetAccess(int32_t group_id, const std::string& /*group_uuid*/, int64_t file_id,
                   int32_t access) {
  const int32_t drive = DriveOfGroup(group_id);
  if (drive == kNoDrive || file_id == 0) return;
  auto* item = NewItem<SetAccessItem>(kWorkSetAccess, SetAccessFunc, drive, kMainContainer);
  if (item == nullptr) return;
  item->group_id = group_id;
  item->file_id = file_id;
  item->access = static_cast<uint32_t>(access);
  Post(&item->item);
}

// A malformed file UUID is posted as an all-zero GUID.
void OnMsgSetVersion(const MsgSetVersionArgs& args) {
  const int32_t drive = NoticeDrive(args.head, "version");
  if (drive == kNoDrive) return;
  platform::DebugTrace(kTag, "drive %d: notice: version %d of file %lld, size %lld", drive,
                       args.version, static_cast<long long>(args.head.file_id),
                       static_cast<long long>(args.size));
  PostSetVersionItem(drive, args.head.group_id, args.head.file_id, GuidOrZero(args.head.file_uuid),
                     args.version, args.size);
}

// The group GUID is ignored; the drive comes from group_id alone, and FileID 0 is dropped.
void PostRemoteSetVersion(int32_t group_id, const Guid& /*group_guid*/, int64_t file_id,
                          const Guid& file_guid, int32_t version, int64_t size) {
  const int32_t drive = DriveOfGroup(group_id);
  if (drive == kNoDrive || file_id == 0) return;
  platform::DebugTrace(kTag, "drive %d: merge: version %d of file %lld", drive, version,
                       static_cast<long long>(file_id));
  PostSetVersionItem(drive, group_id, file_id, file_guid, version, size);
}

void OnCmdTellNetSpeed(int32_t net_speed) {
  // A speed at or above kFastNetSpeed stores 0; anything slower stores 1.
  const uint32_t on_demand = net_speed >= kFastNetSpeed ? 0 : 1;
  // Every drive slot that has a context gets the same value.
  for (int32_t drive = 0; drive < kDriveCount; ++drive) {
    DriveContext* context = GetDriveContext(drive);
    if (context != nullptr) context->AccessOnDemand.store(on_demand);
  }
}

void OnCmdSetDriveLabel(int32_t group_id, const std::u16string& group_name) {
  const int32_t drive = DriveOfGroup(group_id);
  if (drive == kNoDrive) return;
  DriveContext* context = GetDriveContext(drive);
  // The stored name is cut to kMaxGroupNameUnits UTF-16 units, and the label is cut further to
  // kMaxVolumeLabelUnits.
  const std::u16string name = group_name.substr(0, kMaxGroupNameUnits);
  context->SetGroupName(name);
  // The root is built from the slot index: drive 0 gives "a:\" and drive 2 gives "c:\".
  const std::u16string root{static_cast<char16_t>(u'a' + drive), u':', u'\\'};
  // A drive that refuses labels keeps its old one; nothing else depends on it.
  (void)platform::GetDriveShell().SetVolumeLabel(root, name.substr(0, kMaxVolumeLabelUnits));
}

void OnCmdSetGroupReadonly(int32_t group_id, int32_t read_only) {
  const int32_t drive = DriveOfGroup(group_id);
  if (drive == kNoDrive) return;
  GetDriveContext(drive)->ReadOnly.store(read_only);
}

bool IsMediaFile(std::u16string_view name) {
  // Only the text after the last dot counts. "a.tar.mkv" gives "mkv", which matches. "clip.MP4"
  // matches "mp4". "name." gives an empty extension, which matches nothing.
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return false;
  const std::u16string_view extension = name.substr(dot + 1);
  for (std::u16string_view media : kMediaExtensions) {
    if (platform::NamesEqualIgnoringCase(extension, media)) return true;
  }
  return false;
}

}  // namespace vesk::client
