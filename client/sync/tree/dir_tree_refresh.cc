#include "client/sync/tree/dir_tree_refresh.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/queue/tree_read.h"
#include "client/sync/remote/remote_notice.h"
#include "client/sync/tree/main_tree_merge.h"
#include "client/sync/tree/merge_effects.h"
#include "client/sync/tree/recv_records.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/volume_table.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "proto/envelope.h"
#include "util/thread_annotations.h"

namespace vesk::client {
namespace {

constexpr const char* kTag = "client";
constexpr int32_t kWholeTreeDepth = 999;

struct DirTreeRefreshRequest {
  int32_t drive;
  uint32_t group_id;
};

// Per drive: when its tree was last asked for (a drive never asked is
// outside every window, whatever the clock says), and whether a request
// came inside that window. Such a request is kept, not dropped: the drive
// may hold a folder the server no longer has there, so one more refresh
// runs once the window has passed, however many requests came meanwhile.
struct DriveWindow {
  bool asked = false;
  uint32_t tick = 0;
  bool deferred = false;
  uint32_t deferred_group = 0;
};

// Longest wait between two looks at the clock while a refresh is deferred:
// the clock may be a test's, which moves without waking anyone.
constexpr uint32_t kDeferredPollMs = 100;

struct RefreshQueue {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<DirTreeRefreshRequest> requests;
  std::thread thread;
  bool running = false;
  std::atomic<bool> stop{false};
  uint32_t window_ms = kTreeRequestWindowMs;
  DriveWindow windows[kDriveCount];
  // Per drive, the pushed trees merged so far: a refresh whose round trip
  // saw one merged may hold an older answer than that tree.
  std::atomic<uint32_t> pushed_merges[kDriveCount] = {};
};

RefreshQueue& Queue() {
  static RefreshQueue queue;
  return queue;
}

[[nodiscard]] ResultCode Send(const google::protobuf::MessageLite& message, std::string* reply) {
  BuiltMessage built;
  ResultCode rc = BuildMessage(message, &built);
  if (rc != kVeskOk) return rc;
  std::shared_ptr<const QueueHooks> hooks = GetQueueHooks();
  if (!hooks->send) return kVeskError;
  return hooks->send(built.data.get(), built.size, reply);
}

void SendFsUpdateNotify() {
  VeskCmdFsUpdateNotify notify;
  FillCmdHead(notify.mutable_cmdhead(), nullptr, MSG_TYPE_Rpc, CMD_FsUpdateNotify, kClientServiceId,
              nullptr, 0);
  std::string reply;  // freed unread
  LogIfFailed(Send(notify, &reply), "drive content notice");
}

// Records to tree to merge; the caller has checked the group under the busy
// lock. *changed tells of a newer version.
[[nodiscard]] ResultCode MergeFiles(DriveContext* context,
                                    const google::protobuf::RepeatedPtrField<VeskFile>& files,
                                    int* changed, const std::atomic<bool>* stop)
    REQUIRES(context->busy_lock) {
  *changed = 0;
  std::vector<RecvTreeRecord> records;
  MakeRecvTreeRecords(files, &records, nullptr);
  if (records.empty()) return kVeskError;
  RecvTree tree;
  if (BuildRecvDirTree(std::move(records), &tree) != kVeskOk || tree.root == nullptr) {
    return kVeskError;
  }
  return UpdateLocalDirTreeMain2(context, &tree, changed, stop);
}

void AfterMerge(DriveContext* context, int changed) {
  if (changed != 0) SendFsUpdateNotify();
  const MergeEffects& effects = GetMergeEffects();
  LogIfFailed(
      effects.request_acl(static_cast<int32_t>(context->GroupID.load()), context->GroupUUID),
      "access list request");
  effects.rescan_diff_folder(context->fs_params.drive_slot);
}

// One drive's refresh. The tree request and the merge of its answer are one
// exchange (the server order lock): no command of the queue reaches the
// server or has its answer applied between them. Only the merge holds the
// busy lock, which a pushed tree waits for on the GUI listener thread.
void RefreshDrive(DriveContext* context, uint32_t group_id) {
  RecursiveMutexLock order(context->server_order_lock);
  if (context->GroupID.load() != group_id) return;
  VeskCmdGetDirTree2 request;
  FillCmdHead(request.mutable_cmdhead(), context, MSG_TYPE_Rpc, CMD_GetDirTree2, kClientServiceId,
              nullptr, 0);
  Guid root_guid;
  std::memcpy(&root_guid, context->fs_params.root_guids[kMainContainer], sizeof root_guid);
  request.set_dirid1(static_cast<int64_t>(context->fs_params.root_ids[kMainContainer]));
  request.set_diruuid1(UuidToStr32(root_guid));
  request.set_dirdepth1(kWholeTreeDepth);
  const int32_t drive = context->fs_params.drive_slot;
  const uint32_t notices = NoticesTaken(drive);
  const uint32_t pushed = Queue().pushed_merges[drive].load();
  // Our own creates answered from here on are missing from the answer.
  BeginTreeRead(drive);
  struct EndRead {
    int32_t drive;
    ~EndRead() { EndTreeRead(drive); }
  } end_read{drive};
  std::string answer;
  if (Send(request, &answer) != kVeskOk) {
    if (Queue().stop.load()) return;
    // No answer (the server or the link is down): what this refresh was
    // asked for is still to be done, and a request made meanwhile was
    // folded into this one. Asked again, after the usual window.
    // A trace line only: while the server stays away this repeats each window.
    platform::DebugTrace(kTag, "drive %d: the tree request got no answer; asked again", drive);
    LogIfFailed(RequireUpdateLocalDirTree(drive, group_id), "tree refresh after no answer");
    return;
  }
  if (Queue().stop.load()) return;
  // The answer is parsed once, into an arena that goes with it.
  google::protobuf::Arena arena;
  auto* reply = google::protobuf::Arena::Create<VeskRetGetDirTree2>(&arena);
  if (ParseMessage(answer.data(), answer.size(), reply) != kVeskOk || !reply->has_status() ||
      reply->status().status() != VESK2_SUCCESS) {
    platform::DebugOutput(kTag, "drive %d: tree request refused", context->fs_params.drive_slot);
    return;
  }
  answer.clear();
  int changed = 0;
  {
    RecursiveMutexLock busy(context->busy_lock);
    // Checked again here: an unmount under way holds this lock before it
    // tears down.
    if (context->GroupID.load() != group_id) return;
    if (Queue().pushed_merges[drive].load() != pushed) {
      // A pushed tree went in while the answer was on its way, and may be
      // newer: merging the answer could undo it. Asked again instead.
      platform::DebugTrace(
          kTag, "drive %d: a pushed tree came while the tree was read; asked again", drive);
      LogIfFailed(RequireUpdateLocalDirTree(drive, group_id), "tree refresh after a pushed tree");
      return;
    }
    if (MergeFiles(context, reply->files1(), &changed, &Queue().stop) != kVeskOk) return;
  }
  if (Queue().stop.load()) return;
  AfterMerge(context, changed);
  // A notice taken since the request went out may report a change newer
  // than the answer, applied here before the merge: the merge then undid it
  // (an item made deleted again, a rename named back) and no later notice
  // would mend it. One more refresh, after the window, reads past it.
  if (NoticesTaken(drive) != notices) {
    platform::DebugOutput(kTag, "drive %d: notices came while the tree was read; one more refresh",
                          drive);
    LogIfFailed(RequireUpdateLocalDirTree(drive, group_id), "tree refresh after notices");
  }
}

void Handle(const DirTreeRefreshRequest& request) {
  DriveContext* context = GetDriveContext(request.drive);
  if (context == nullptr || context->GroupID.load() != request.group_id) return;
  RefreshQueue& q = Queue();
  const uint32_t now = platform::GetClock().TickCount();
  {
    std::lock_guard<std::mutex> guard(q.lock);
    DriveWindow& window = q.windows[request.drive];
    if (window.asked && now - window.tick < q.window_ms) {
      window.deferred = true;
      window.deferred_group = request.group_id;
      return;
    }
    window.asked = true;
    window.tick = now;
    // This refresh starts after every request deferred so far: it covers them.
    window.deferred = false;
  }
  context->last_tree_request_tick.store(now);
  platform::GuardedCall<int>(0, [&]() {
    RefreshDrive(context, request.group_id);
    return 0;
  });
}

// The first deferred refresh whose window has passed, taken off its drive;
// otherwise false, and *wait_ms tells how long until the nearest one is due
// (capped), or 0 when none is deferred. The caller holds the lock.
bool TakeDueDeferral(RefreshQueue& q, DirTreeRefreshRequest* request, uint32_t* wait_ms) {
  const uint32_t now = platform::GetClock().TickCount();
  *wait_ms = 0;
  for (int32_t d = 0; d < kDriveCount; ++d) {
    DriveWindow& window = q.windows[d];
    if (!window.deferred) continue;
    const uint32_t waited = now - window.tick;
    if (waited >= q.window_ms) {
      window.deferred = false;
      *request = {d, window.deferred_group};
      return true;
    }
    const uint32_t left = std::min(q.window_ms - waited, kDeferredPollMs);
    if (*wait_ms == 0 || left < *wait_ms) *wait_ms = left;
  }
  return false;
}

void RefreshThread() {
  RefreshQueue& q = Queue();
  for (;;) {
    DirTreeRefreshRequest request;
    {
      std::unique_lock<std::mutex> guard(q.lock);
      for (;;) {
        if (q.stop.load()) return;
        // A due deferral goes first: it has waited a whole window already.
        uint32_t wait_ms = 0;
        if (TakeDueDeferral(q, &request, &wait_ms)) break;
        if (!q.requests.empty()) {
          request = q.requests.front();
          q.requests.pop_front();
          break;
        }
        if (wait_ms == 0) {
          q.wake.wait(guard);
        } else {
          q.wake.wait_for(guard, std::chrono::milliseconds(wait_ms));
        }
      }
    }
    Handle(request);
  }
}

}  // namespace

bool InitDirTreeRefresh(uint32_t window_ms) {
  RefreshQueue& q = Queue();
  std::lock_guard<std::mutex> guard(q.lock);
  if (q.running) return true;
  q.stop.store(false);
  q.requests.clear();
  q.window_ms = window_ms;
  for (DriveWindow& window : q.windows) window = DriveWindow{};
  try {
    q.thread = std::thread(RefreshThread);
  } catch (const std::system_error&) {
    return false;
  }
  q.running = true;
  return true;
}

void StopDirTreeRefresh() {
  RefreshQueue& q = Queue();
  {
    std::lock_guard<std::mutex> guard(q.lock);
    if (!q.running) return;
    q.stop.store(true);
  }
  q.wake.notify_all();
  q.thread.join();
  std::lock_guard<std::mutex> guard(q.lock);
  q.requests.clear();
  q.running = false;
}

[[nodiscard]] ResultCode RequireUpdateLocalDirTree(int32_t drive, uint32_t group_id) {
  RefreshQueue& q = Queue();
  size_t queued = 0;
  {
    std::lock_guard<std::mutex> guard(q.lock);
    if (drive >= kAllDrivesFrom) {
      for (int32_t d = 0; d < kDriveCount; ++d) {
        DriveContext* context = GetDriveContext(d);
        const uint32_t group = context != nullptr ? context->GroupID.load() : 0;
        if (group == 0) continue;
        q.requests.push_back({d, group});
        ++queued;
      }
    } else if (IsDriveIndex(drive)) {
      q.requests.push_back({drive, group_id});
      queued = 1;
    }
  }
  for (size_t i = 0; i < queued; ++i) q.wake.notify_one();
  return queued != 0 ? kVeskOk : kVeskError;
}

void OnCmdUpdateLocalDirTree(const VeskCmdUpdateLocalDirTree& message) {
  platform::GuardedCall<int>(0, [&]() {
    const int32_t drive = message.driveno();
    if (!IsDriveIndex(drive)) return 0;
    DriveContext* context = GetDriveContext(drive);
    const uint32_t group_id = static_cast<uint32_t>(message.groupid());
    if (context == nullptr || group_id == 0 || context->GroupID.load() != group_id) return 0;
    // A pushed tree is merged between a queue pass's steps, never inside
    // one, and never inside a refresh's merge: a stale list could otherwise
    // delete a file the server has just accepted. A command on its way to
    // the server keeps its row queued, which the merge respects; the lock
    // is never held across a round trip, so the listener does not wait for
    // one.
    int changed = 0;
    {
      RecursiveMutexLock busy(context->busy_lock);
      if (context->GroupID.load() != group_id) return 0;
      context->ReadOnly.store(message.readonly());
      if (message.files_size() == 0) return 0;
      const ResultCode merged = MergeFiles(context, message.files(), &changed, nullptr);
      Queue().pushed_merges[drive].fetch_add(1);
      if (merged != kVeskOk) return 0;
    }
    AfterMerge(context, changed);
    return 0;
  });
}

}  // namespace vesk::client
