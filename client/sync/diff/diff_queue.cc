#include "client/sync/diff/diff_queue.h"

#include <cstring>
#include <unordered_set>
#include <vector>

#include "client/common/guid_text.h"
#include "client/common/result_log.h"
#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/sync/diff/diff_build.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/queue/local_create.h"
#include "client/sync/queue/queue_hooks.h"
#include "client/sync/queue/rename_detection.h"
#include "client/sync/work/held_node.h"
#include "client/volume/drive_context.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "platform/crash_guard.h"

namespace vesk::client {
namespace {

using core::InodeRecord;

// The Diff folder's children, each held; released by the destructor.
class HeldChildren {
 public:
  explicit HeldChildren(int32_t drive) : drive_(drive) {
    DriveContext* context = GetDriveContext(drive);
    std::recursive_mutex* lock = TreeLock(drive, kDiffContainer);
    if (context == nullptr || lock == nullptr) return;
    const int32_t folder = context->special_folders[kSpecialDiffFolder].load();
    if (folder < 0) return;
    std::lock_guard<std::recursive_mutex> guard(*lock);
    Mcb* node = McbOfInode(drive, kDiffContainer, static_cast<uint32_t>(folder));
    if (node == nullptr) return;
    for (Mcb* k = node->first_child; k != nullptr; k = k->next_sibling) {
      if (k->detached()) continue;
      HoldMcb(drive, kDiffContainer, k);
      nodes_.push_back(k);
    }
  }
  ~HeldChildren() {
    for (Mcb* k : nodes_) ReleaseMcb(drive_, kDiffContainer, k);
  }
  HeldChildren(const HeldChildren&) = delete;
  HeldChildren& operator=(const HeldChildren&) = delete;

  const std::vector<Mcb*>& nodes() const { return nodes_; }

 private:
  int32_t drive_;
  std::vector<Mcb*> nodes_;
};

// The record of a held node, none once it was removed.
InodeRecord* RecordOf(int32_t drive, Mcb* node) {
  std::recursive_mutex* lock = TreeLock(drive, kDiffContainer);
  if (lock == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  return node->record;
}

// Whether diff inode `diff` has lost its master: the master is a free inode
// or carries another GUID. Any other load failure says nothing.
bool IsOrphan(int32_t drive, const InodeRecord& diff) {
  InodeRecord* master = nullptr;
  const ResultCode rc =
      veskLoadInode(static_cast<uint32_t>(drive), kMainContainer, diff.master_inode, &master);
  if (rc == kVeskInodeInvalid) return true;
  if (rc != kVeskOk || master == nullptr) return false;
  const bool other = std::memcmp(master->guid, diff.master_guid, sizeof(master->guid)) != 0;
  LogIfFailed(veskUnloadInode(static_cast<uint32_t>(drive), kMainContainer, diff.master_inode),
              "unloading a diff inode's master");
  return other;
}

// Whether the master of diff inode `diff` is still a file of the drive (an
// entry names it) with the diff's master GUID. The GUID of a deleted file may
// live on in another item (one that took its identity over, or the server's
// item made again elsewhere by a tree merge): that item's diffs are its own,
// and its content would be gone with them.
bool MasterStillNamed(int32_t drive, const InodeRecord& diff) {
  InodeRecord* master = nullptr;
  if (veskLoadInode(static_cast<uint32_t>(drive), kMainContainer, diff.master_inode, &master) !=
          kVeskOk ||
      master == nullptr) {
    return false;
  }
  const bool named = master->link_count > 0 &&
                     std::memcmp(master->guid, diff.master_guid, sizeof(master->guid)) == 0;
  LogIfFailed(veskUnloadInode(static_cast<uint32_t>(drive), kMainContainer, diff.master_inode),
              "unloading a diff inode's master");
  return named;
}

}  // namespace

bool DiffQueue::Start() {
  MutexLock guard(lock_);
  if (thread_.joinable()) return true;
  stop_ = false;
  try {
    thread_ = std::thread([this] { ThreadMain(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void DiffQueue::Stop() {
  {
    MutexLock guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  MutexLock guard(lock_);
  items_.clear();
}

void DiffQueue::Push(const DiffQueueItem& item) {
  {
    MutexLock guard(lock_);
    items_.push_back(item);
  }
  wake_.notify_one();
}

size_t DiffQueue::Pending() {
  MutexLock guard(lock_);
  return items_.size();
}

void DiffQueue::ThreadMain() {
  for (;;) {
    DiffQueueItem item;
    {
      MutexLock guard(lock_);
      while (!stop_ && items_.empty()) wake_.wait(guard);
      if (stop_) return;
      item = items_.front();
      items_.pop_front();
    }
    platform::GuardedCall([&] {
      if (item.kind == DiffQueueItem::kDeleteOne) {
        DeleteOneDiff(item.drive, item.inode, item.guid);
      } else if (item.kind == DiffQueueItem::kDeleteAllOfMaster) {
        DeleteDiffsOfMaster(item.drive, item.guid, *this);
      }
    });
  }
}

DiffQueue& ProcessDiffQueue() {
  static DiffQueue* queue = new DiffQueue();  // lives as long as the process
  return *queue;
}

bool StartDiffQueue() { return ProcessDiffQueue().Start(); }
void StopDiffQueue() { ProcessDiffQueue().Stop(); }
void DiffQueuePush(const DiffQueueItem& item) { ProcessDiffQueue().Push(item); }

void PostDiffDelete(int32_t drive, const Guid& master_guid) {
  if (!IsDriveIndex(drive)) return;
  DiffQueueItem item;
  item.drive = drive;
  item.kind = DiffQueueItem::kDeleteAllOfMaster;
  item.guid = master_guid;
  DiffQueuePush(item);
}

void DeleteDiffsOfMaster(int32_t drive, const Guid& master_guid, DiffQueue& queue) {
  HeldChildren children(drive);
  for (Mcb* node : children.nodes()) {
    InodeRecord* r = RecordOf(drive, node);
    if (r == nullptr || std::memcmp(r->master_guid, &master_guid, sizeof(r->master_guid)) != 0) {
      continue;
    }
    if (MasterStillNamed(drive, *r)) continue;
    SetSyncFlags(r, kSyncMarkedForDeletion);
    DiffQueueItem item;
    item.drive = drive;
    item.kind = DiffQueueItem::kDeleteOne;
    std::memcpy(&item.guid, r->guid, sizeof(item.guid));
    item.inode = node->inode_number;
    queue.Push(item);
  }
}

void DeleteOneDiff(int32_t drive, uint32_t inode, const Guid& guid) {
  platform::GuardedCall([&] {
    int64_t file_id = 0;
    int64_t size = 0;
    {
      LoadedCoreInode diff(drive, kDiffContainer, inode);
      if (diff.get() == nullptr || std::memcmp(diff.get()->guid, &guid, sizeof(guid)) != 0) return;
      file_id = static_cast<int64_t>(diff.get()->file_id);
      size = static_cast<int64_t>(diff.get()->size);
    }
    std::shared_ptr<const QueueHooks> hooks = GetQueueHooks();
    if (hooks->peer_remove_request) hooks->peer_remove_request(drive, file_id, size);
    {
      HeldNode node(drive, kDiffContainer,
                    [&] { return McbOfInode(drive, kDiffContainer, inode); });
      if (node.get() != nullptr) node.get()->state_flags.fetch_or(kMcbDeleting);
      node.Lock("_diffDeleteFileInternal", __LINE__);
      LogIfFailed(DeleteDiffInode(drive, inode), "deleting a diff inode");
    }
    if (hooks->wake_downloads) hooks->wake_downloads();
  });
}

void RescanDiffFolder(int32_t drive) {
  platform::GuardedCall([&] {
    DriveContext* context = GetDriveContext(drive);
    if (context == nullptr || context->GroupID.load() == 0) return;
    std::shared_ptr<const QueueHooks> hooks = GetQueueHooks();
    HeldChildren children(drive);
    // A delete's copy stays while its delete is undecided: a rename may
    // still take it back, and after a stop the next start reads the
    // server's id of the deleted file from it. Read after the children
    // were taken: a copy is made before its record.
    std::unordered_set<Guid, GuidHash, GuidEqual> undecided;
    for (const Guid& guid : UndecidedDeletions(drive)) undecided.insert(guid);
    std::vector<Mcb*> kept;
    for (Mcb* node : children.nodes()) {
      InodeRecord* r = RecordOf(drive, node);
      if (r == nullptr) continue;
      if (IsKeptDeletedCopy(*r) && undecided.count(GuidOf(r->guid)) != 0) continue;
      if ((LoadSyncFlags(r) & kSyncMarkedForDeletion) != 0 || IsOrphan(drive, *r)) {
        LogIfFailed(DeleteDiffInode(drive, node->inode_number),
                    "deleting a marked or orphaned diff inode");
        continue;
      }
      kept.push_back(node);
      if ((LoadSyncFlags(r) & kSyncDataComplete) == 0 && hooks->queue_transfer) {
        hooks->queue_transfer(drive, r, true);
      }
    }
    for (Mcb* node : kept) {
      InodeRecord* r = RecordOf(drive, node);
      if (r == nullptr || (LoadSyncFlags(r) & kSyncNotOnServer) != 0 ||
          (LoadFlagWord(r) & kFlagDataToSend) == 0) {
        continue;
      }
      if (hooks->should_transfer_now && hooks->should_transfer_now(drive, r->master_inode) &&
          hooks->queue_transfer) {
        hooks->queue_transfer(drive, r, false);
      }
    }
  });
  // Diff inodes that were never built are found on the masters.
  RepostWantedDiffs(drive);
}

void ForEachIncompleteDiff(int32_t drive, const std::function<void(const InodeRecord&)>& visit) {
  platform::GuardedCall([&] {
    DriveContext* context = GetDriveContext(drive);
    if (context == nullptr || context->GroupID.load() == 0) return;
    HeldChildren children(drive);
    for (Mcb* node : children.nodes()) {
      InodeRecord* r = RecordOf(drive, node);
      if (r == nullptr || (LoadSyncFlags(r) & (kSyncMarkedForDeletion | kSyncDataComplete)) != 0 ||
          IsOrphan(drive, *r)) {
        continue;
      }
      visit(*r);
    }
  });
}

}  // namespace vesk::client
