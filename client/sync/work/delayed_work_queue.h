// DelayedWorkQueue: work items run one at a time, oldest first, by one worker
// thread, each no earlier than its own delay after it was queued.
//
// It decouples the threads that receive messages (channel listeners, the
// shell-extension servers) from the work, which takes container locks and may
// have to wait and retry. Time is read from the injectable clock.
//
// The process has one queue, reached through the free functions at the end;
// tests make their own instances.
#ifndef VESK_CLIENT_SYNC_DELAYED_WORK_QUEUE_H_
#define VESK_CLIENT_SYNC_DELAYED_WORK_QUEUE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "client/sync/work/intrusive_list.h"
#include "client/sync/work/work_item.h"
#include "util/thread_annotations.h"

namespace vesk::client {

class DelayedWorkQueue {
 public:
  // Longest idle wait of the worker before it looks at the list again.
  static constexpr uint32_t kIdleWaitMs = 60000;
  // Pause between two looks at a list whose items are not yet due.
  static constexpr uint32_t kNotDuePauseMs = 200;

  DelayedWorkQueue();
  // Stops the queue if it still runs.
  ~DelayedWorkQueue();
  DelayedWorkQueue(const DelayedWorkQueue&) = delete;
  DelayedWorkQueue& operator=(const DelayedWorkQueue&) = delete;

  // Makes the list empty and starts accepting items; the worker does not run
  // them before Start. After a Stop the queue may be initialised again.
  void Init();
  // Starts the worker thread. False when it cannot be created.
  bool Start();
  // Queues `item` and wakes the worker. Returns false, and leaves the item
  // with the caller (who frees it), when the queue is not accepting: before
  // Init or once Stop has begun. Reads neither the tick nor the delay.
  bool Post(WorkItem* item);
  // Stops accepting, waits for the worker to finish the handler it runs (no
  // time limit), then releases every item still queued, oldest first.
  void Stop();

  // Runs the oldest item that is due now on the calling thread. False when
  // none is due. For a queue whose worker is not started (tests, benchmarks).
  bool RunOneDueItem();

  // For a handler that does the work of like items together with its own:
  // unlinks up to `max` items that are due now and that `match` accepts,
  // oldest first, and hands them to the caller, who runs or releases each.
  // `match` runs under the list lock: it may only read the item. Each item
  // taken gives up the wake-up its Post gave.
  std::vector<WorkItem*> TakeDueMatching(const std::function<bool(const WorkItem&)>& match,
                                         size_t max);

  bool accepting() const { return accepting_.load(std::memory_order_acquire); }

 private:
  void WorkerMain();
  // Waits for a wake-up for at most kIdleWaitMs; false when none came.
  bool WaitForWake();
  void Wake();
  // Unlinks the oldest item that is due at tick `now`, or returns null.
  WorkItem* TakeDueItem(uint32_t now);
  static void RunHandler(WorkItem* item);

  // Guards items_ only; never held while a handler runs, so a handler may
  // queue items, itself included.
  Mutex list_lock_;
  // New items are linked right after the head: the oldest is at head.prev.
  ListEntry items_ GUARDED_BY(list_lock_);

  // The wake semaphore: one count per queued item and per re-arm.
  Mutex wake_lock_;
  std::condition_variable_any wake_cv_;
  uint64_t wake_count_ GUARDED_BY(wake_lock_) = 0;

  std::atomic<bool> stop_{false};
  std::atomic<bool> accepting_{false};
  std::thread worker_;
};

// The process-wide queue (start-up creates it, shutdown stops it).
DelayedWorkQueue& ProcessWorkQueue();
void InitDelayedWorkQueue();
bool StartDelayedWorkQueue();
// 1 when queued, 0 when refused; a refused item stays with the caller.
int PostWorkItem(WorkItem* item);
void StopDelayedWorkQueue();

// For a handler that wants to run its item again: gives it a fresh enqueue
// tick and `delay_ms`, and queues it on `queue`. When the queue refuses, the
// item is released. True when queued.
bool RequeueWorkItem(DelayedWorkQueue& queue, WorkItem* item, uint32_t delay_ms);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_DELAYED_WORK_QUEUE_H_
