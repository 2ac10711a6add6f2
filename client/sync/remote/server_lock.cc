/*
 * Takes and gives back the server lock on a file and keeps each node's lock owner and open count.
 * A take queues the lock command, then blocks on a shared list of waits until SignalLockReply,
 * called with the server's answer, marks the oldest open wait for that file, or the time runs out;
 * a grant that arrives after its wait ended is given back. Opens share one lock through
 * lock_count: TakeServerLockForOpen asks the server only when this client is not already the
 * owner, and ReleaseServerLockForClose releases when the last counted open closes. Lock notices
 * from other clients go through the work queue to set lock_owner and redraw the icon.
 */
#include "client/sync/remote/server_lock.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "client/channel/shell_notices.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/remote/remote_notice.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/sync/work/held_node.h"
#include "client/sync/work/work_item.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_path.h"
#include "client/volume/volume_table.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "platform/shell_notify.h"

namespace vesk::client {
namespace {

using platform::DebugOutput;

constexpr char kTag[] = "ServerLock";

// One take waiting for its answer.
struct LockWait {
  int64_t file_id = 0;
  bool answered = false;
  bool granted = false;
};

// The open waits, oldest first. A wait lives on the taking thread's stack
// while it is linked; it is unlinked, under the lock, before its thread
// returns, so an answer never reaches a finished wait.
struct LockWaits {
  std::mutex lock;
  std::condition_variable answered;
  std::list<LockWait*> open;
};

LockWaits& Waits() {
  static LockWaits* waits = new LockWaits();  // lives as long as the process
  return *waits;
}

// Gives 0 when there is no client state; several callers refuse an owner match on 0, so an unset
// identity never counts as owner.
int64_t OwnClientId() {
  ClientState* state = GetClientState();
  return state == nullptr ? 0 : state->Identity().client_id;
}

// Kind 10.
struct RemoteFileLockItem {
  WorkItem item;
  int32_t group_id;
  int64_t file_id;
  int64_t locker_id;
  int32_t lock;
};

// The drive's group is checked again when the item runs, and the item is dropped if it no longer
// matches; every path ends by releasing the item.
void RemoteFileLockFunc(WorkItem* work) {
  auto* item = WorkItemAs<RemoteFileLockItem>(work);
  const int32_t drive = work->drive_index;
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr || context->GroupID.load() != static_cast<uint32_t>(item->group_id)) {
    return ReleaseWorkItem(work);
  }
  std::u16string path;
  {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive, kMainContainer));
    Mcb* node = FindMcbByFileId(drive, kMainContainer, static_cast<uint64_t>(item->file_id));
    if (node != nullptr && !node->detached()) {
      // The path is built only when the owner really changed: with lock_owner already 42 and
      // locker 42, no redraw follows.
      const uint64_t before = node->lock_owner.exchange(static_cast<uint64_t>(item->locker_id));
      if (before != static_cast<uint64_t>(item->locker_id) &&
          GetMcbPath(drive, kMainContainer, core::kRootInode, node, &path) != kVeskOk) {
        path.clear();
      }
    }
  }
  // The overlay icon shows the owner: redraw it when the owner changed.
  if (!path.empty()) NotifyShellChange(path, platform::kShcneUpdateItem, u"");
  ReleaseWorkItem(work);
}

// A grant whose wait had ended: this client holds the server lock with no
// open using it. It is recorded and given back, so it is not orphaned.
void GiveBackLateGrant(int64_t file_id) {
  const int64_t own = OwnClientId();
  for (int32_t drive = 0; drive < kDriveCount; ++drive) {
    DriveContext* context = GetDriveContext(drive);
    if (context == nullptr || context->GroupID.load() == 0) continue;
    HeldNode node(drive, kMainContainer, [&] {
      return FindMcbByFileId(drive, kMainContainer, static_cast<uint64_t>(file_id));
    });
    if (node.get() == nullptr || node.get()->detached()) continue;
    node.get()->lock_owner.store(static_cast<uint64_t>(own));
    if (QueueFileLockCmd(drive, kMainContainer, node.get()->record, 0) != kVeskOk) {
      DebugOutput(kTag, "drive %d: the release of a late lock grant could not be queued", drive);
    }
    return;
  }
}

}  // namespace

// The wait is linked before the command is queued, so an answer that comes back quickly still
// finds it. If queueing fails, the call still waits out wait_ms and then fails.
[[nodiscard]] ResultCode LockFileOnServer(int32_t drive, int32_t container,
                                          const core::InodeRecord* inode, uint32_t wait_ms) {
  if (inode == nullptr || inode->file_id == 0) return kVeskError;
  LockWaits& waits = Waits();
  LockWait wait;
  wait.file_id = static_cast<int64_t>(inode->file_id);
  const uint32_t inode_no = inode->inode_number;
  {
    std::lock_guard<std::mutex> guard(waits.lock);
    waits.open.push_back(&wait);
  }
  if (QueueFileLockCmd(drive, container, inode, 1) != kVeskOk) {
    DebugOutput(kTag, "drive %d: a lock take could not be queued", drive);
  }
  bool granted = false;
  {
    std::unique_lock<std::mutex> guard(waits.lock);
    // The predicate covers spurious wakeups and notify_all calls meant for other waits; the wait
    // is unlinked under the same lock before the stack frame can end.
    waits.answered.wait_for(guard, std::chrono::milliseconds(wait_ms),
                            [&] { return wait.answered; });
    waits.open.remove(&wait);
    granted = wait.granted;
  }
  if (!granted) return kVeskError;

  // A grant counts as success even when the node is gone by now; the node is found again by inode
  // number, since the record pointer may be stale.
  HeldNode node(drive, container, [&] { return McbOfInode(drive, container, inode_no); });
  if (node.get() != nullptr) {
    node.get()->lock_owner.store(static_cast<uint64_t>(OwnClientId()));
    node.get()->lock_count.fetch_add(1);
  }
  return kVeskOk;
}

[[nodiscard]] ResultCode UnlockFileOnServer(int32_t drive, int32_t container,
                                            const core::InodeRecord* inode) {
  const ResultCode result = QueueFileLockCmd(drive, container, inode, 0);
  if (result != kVeskOk) DebugOutput(kTag, "drive %d: a lock release could not be queued", drive);
  return result;
}

[[nodiscard]] ResultCode TakeServerLockForOpen(int32_t drive, int32_t container,
                                               const core::InodeRecord* inode) {
  if (inode == nullptr) return kVeskError;
  const uint32_t inode_no = inode->inode_number;
  {
    // The hold ends before LockFileOnServer, so the node is not held across the blocking wait.
    HeldNode node(drive, container, [&] { return McbOfInode(drive, container, inode_no); });
    const int64_t own = OwnClientId();
    if (node.get() != nullptr && own != 0 &&
        node.get()->lock_owner.load() == static_cast<uint64_t>(own)) {
      node.get()->lock_count.fetch_add(1);
      return kVeskOk;
    }
  }
  return LockFileOnServer(drive, container, inode);
}

[[nodiscard]] ResultCode ReleaseServerLockForClose(int32_t drive, int32_t container,
                                                   const core::InodeRecord* inode) {
  if (inode == nullptr) return kVeskError;
  const uint32_t inode_no = inode->inode_number;
  HeldNode node(drive, container, [&] { return McbOfInode(drive, container, inode_no); });
  if (node.get() == nullptr) return kVeskError;
  // Counted down, never below 0; the lock goes back when no open uses it.
  int32_t count = node.get()->lock_count.load();
  while (count > 0 && !node.get()->lock_count.compare_exchange_weak(count, count - 1)) {
  }
  if (count > 1) return kVeskOk;
  return UnlockFileOnServer(drive, container, inode);
}

size_t OpenLockWaits() {
  LockWaits& waits = Waits();
  std::lock_guard<std::mutex> guard(waits.lock);
  return waits.open.size();
}

// Only the oldest unanswered wait for the file is answered, grant or refusal, and only one wait
// per answer. A grant to this client that finds no wait is given back; a refusal with no wait is
// dropped.
void SignalLockReply(int64_t locker_id, int64_t file_id) {
  const int64_t own = OwnClientId();
  LockWaits& waits = Waits();
  {
    std::lock_guard<std::mutex> guard(waits.lock);
    for (LockWait* wait : waits.open) {
      if (wait->answered || wait->file_id != file_id) continue;
      wait->answered = true;
      wait->granted = own != 0 && locker_id == own;
      waits.answered.notify_all();
      return;
    }
  }
  if (own != 0 && locker_id == own) GiveBackLateGrant(file_id);
}

// A release is allowed only when the node still holds this inode, is not temporary, is owned by
// this client and no open counts on it; false is also the GuardedCall fallback.
bool CanReleaseServerLock(int32_t drive, int64_t file_id, uint32_t inode_no) {
  return platform::GuardedCall<bool>(false, [&] {
    std::recursive_mutex* tree_lock = TreeLock(drive, kMainContainer);
    if (tree_lock == nullptr || file_id == 0) return false;
    std::lock_guard<std::recursive_mutex> guard(*tree_lock);
    Mcb* node = FindMcbByFileId(drive, kMainContainer, static_cast<uint64_t>(file_id));
    const int64_t own = OwnClientId();
    return node != nullptr && !node->detached() &&
           (LoadSyncFlags(node->record) & kSyncTemporary) == 0 && node->inode_number == inode_no &&
           own != 0 && node->lock_owner.load() == static_cast<uint64_t>(own) &&
           node->lock_count.load() < 1;
  });
}

// The inode must still carry the file id, so a reused inode number does not lose another file's
// owner.
void ClearServerLock(int32_t drive, uint32_t inode_no, int64_t file_id) {
  LoadedCoreInode inode(drive, kMainContainer, inode_no);
  if (inode.get() == nullptr || inode.get()->file_id != static_cast<uint64_t>(file_id)) return;
  HeldNode node(drive, kMainContainer, [&] { return McbOfInode(drive, kMainContainer, inode_no); });
  if (node.get() != nullptr) node.get()->lock_owner.store(0);
}

void OnMsgFileLock(const MsgFileLockArgs& args) {
  const int32_t drive = NoticeDrive(args.head, "file lock");
  if (drive == kNoDrive) return;
  auto* item = AllocWorkItemOf<RemoteFileLockItem>();
  if (item == nullptr) return;
  item->item.kind = kWorkRemoteFileLock;
  item->item.handler = RemoteFileLockFunc;
  item->item.drive_index = drive;
  item->item.enqueue_tick = platform::GetClock().TickCount();
  item->group_id = args.head.group_id;
  item->file_id = args.head.file_id;
  item->locker_id = args.locker_id;
  item->lock = args.lock;
  // A zero from PostWorkItem means the item was not queued, so it is freed here.
  if (PostWorkItem(&item->item) == 0) ReleaseWorkItem(&item->item);
}

}  // namespace vesk::client
