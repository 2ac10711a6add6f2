// The diff queue: one process-wide queue with its own thread that deletes
// diff inodes, either all those of a master (its file was deleted) or one.
// Deleting on a thread of its own keeps the caller (a driver request) from
// waiting for the container work and the peers' clean-up.
//
// And the rescan of the Diff folder, which removes marked and orphaned diff
// inodes and hands incomplete or unsent ones back to the transfers.
#ifndef VESK_CLIENT_SYNC_DIFF_QUEUE_H_
#define VESK_CLIENT_SYNC_DIFF_QUEUE_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/records.h"
#include "util/result_code.h"
#include "util/thread_annotations.h"
#include "util/vesk_util.h"

namespace vesk::client {

struct DiffQueueItem {
  enum Kind : int32_t { kDeleteOne = 0, kDeleteAllOfMaster = 1 };
  int32_t drive = 0;
  int32_t kind = kDeleteOne;
  // kDeleteAllOfMaster: the master's GUID; kDeleteOne: the diff inode's own,
  // which it must still carry when the item runs.
  Guid guid{};
  uint32_t inode = 0;  // kDeleteOne: the diff inode in container 1
};

class DiffQueue {
 public:
  DiffQueue() = default;
  ~DiffQueue() { Stop(); }
  DiffQueue(const DiffQueue&) = delete;
  DiffQueue& operator=(const DiffQueue&) = delete;

  // Starts the thread on whatever is queued. False when it cannot start.
  bool Start();
  // Stops the thread after the item it runs (no time limit) and drops the
  // items still queued, unrun.
  void Stop();
  // Appends an item; it runs once the thread is there.
  void Push(const DiffQueueItem& item);
  size_t Pending();

 private:
  void ThreadMain();

  // Guards items_ and stop_ only; the work runs outside it.
  Mutex lock_;
  std::condition_variable_any wake_;
  std::deque<DiffQueueItem> items_ GUARDED_BY(lock_);
  bool stop_ GUARDED_BY(lock_) = false;
  std::thread thread_;
};

// The process-wide queue (started and stopped with the transfer threads).
DiffQueue& ProcessDiffQueue();
bool StartDiffQueue();
void StopDiffQueue();
void DiffQueuePush(const DiffQueueItem& item);
// Queues the deletion of every diff inode of the master with `master_guid`.
void PostDiffDelete(int32_t drive, const Guid& master_guid);

// The work of the two kinds. A master's diff inodes are each marked for
// deletion and queued on `queue`; a single delete acts only on an inode that
// still carries `guid`.
void DeleteDiffsOfMaster(int32_t drive, const Guid& master_guid, DiffQueue& queue);
void DeleteOneDiff(int32_t drive, uint32_t inode, const Guid& guid);

// Walks the Diff folder: deletes inodes marked for deletion and orphans (a
// master that is free or has another GUID; a master that fails to load for
// another reason keeps them), queues incomplete ones for download, then
// unsent ones whose data is to move now for upload. Then masters whose
// diff was never built get their update item again (RepostWantedDiffs).
void RescanDiffFolder(int32_t drive);

// Calls `visit` for each diff inode of the drive's Diff folder whose data is
// not all here yet and that is neither marked for deletion nor an orphan:
// the downloads left unfinished, for instance by a client that was killed.
// Deletes nothing (the rescan does). Nothing on a drive that is not mounted.
void ForEachIncompleteDiff(int32_t drive,
                           const std::function<void(const core::InodeRecord&)>& visit);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_DIFF_QUEUE_H_
