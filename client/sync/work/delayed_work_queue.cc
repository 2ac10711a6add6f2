#include "client/sync/work/delayed_work_queue.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "platform/clock.h"
#include "platform/debug_log.h"

namespace vesk::client {

DelayedWorkQueue::DelayedWorkQueue() { ListInit(&items_); }

DelayedWorkQueue::~DelayedWorkQueue() { Stop(); }

void DelayedWorkQueue::Init() {
  if (worker_.joinable()) return;  // already running: nothing to prepare
  // The list is empty here: the constructor made it so and Stop drains it.
  MutexLock guard(list_lock_);
  stop_.store(false, std::memory_order_release);
  accepting_.store(true, std::memory_order_release);
}

bool DelayedWorkQueue::Start() {
  if (worker_.joinable()) return true;
  try {
    worker_ = std::thread(&DelayedWorkQueue::WorkerMain, this);
  } catch (const std::exception&) {
    platform::DebugOutput("workqueue", "cannot start the worker thread");
    return false;
  }
  return true;
}

bool DelayedWorkQueue::Post(WorkItem* item) {
  {
    // Tested under the list lock, so an item that passes the test is linked
    // before Stop can drain the list.
    MutexLock guard(list_lock_);
    if (!accepting_.load(std::memory_order_acquire)) return false;
    ListInsertHead(&items_, &item->links);
  }
  Wake();
  return true;
}

void DelayedWorkQueue::Stop() {
  {
    MutexLock guard(list_lock_);
    stop_.store(true, std::memory_order_release);
    accepting_.store(false, std::memory_order_release);
  }
  Wake();
  // A handler that is running is allowed to finish, however long it takes.
  if (worker_.joinable()) worker_.join();

  MutexLock guard(list_lock_);
  while (!ListIsEmpty(&items_)) {
    WorkItem* item = reinterpret_cast<WorkItem*>(ListRemoveTail(&items_));
    ReleaseWorkItem(item);
  }
}

void DelayedWorkQueue::Wake() {
  {
    MutexLock guard(wake_lock_);
    ++wake_count_;
  }
  wake_cv_.notify_one();
}

bool DelayedWorkQueue::WaitForWake() {
  MutexLock lock(wake_lock_);
  // The idle wait is a real-time bound only: a time-out changes nothing but
  // the next look at the list, so it need not follow the injectable clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleWaitMs);
  while (wake_count_ == 0) {
    if (wake_cv_.wait_until(lock, deadline) == std::cv_status::timeout && wake_count_ == 0) {
      return false;
    }
  }
  --wake_count_;
  return true;
}

WorkItem* DelayedWorkQueue::TakeDueItem(uint32_t now) {
  MutexLock guard(list_lock_);
  // From the oldest (head.prev) towards the newest; the first due item wins,
  // so an item that waits out a long delay does not hold back a due one.
  for (ListEntry* entry = items_.prev; entry != &items_; entry = entry->prev) {
    WorkItem* item = reinterpret_cast<WorkItem*>(entry);
    // Unsigned 32-bit difference: correct across the wrap of the tick count.
    if (static_cast<uint32_t>(now - item->enqueue_tick) >= item->delay_ms) {
      ListRemoveEntry(entry);
      return item;
    }
  }
  return nullptr;
}

void DelayedWorkQueue::RunHandler(WorkItem* item) {
  if (item->handler == nullptr) {
    platform::DebugOutput("workqueue", "work item of kind %d has no handler; dropped", item->kind);
    ReleaseWorkItem(item);
    return;
  }
  // The handler owns the item from the call on: nothing of it is read after.
  const int32_t kind = item->kind;
  try {
    item->handler(item);
  } catch (...) {
    platform::DebugOutput("workqueue", "handler of a work item of kind %d failed", kind);
  }
}

std::vector<WorkItem*> DelayedWorkQueue::TakeDueMatching(
    const std::function<bool(const WorkItem&)>& match, size_t max) {
  std::vector<WorkItem*> taken;
  const uint32_t now = platform::GetClock().TickCount();
  {
    MutexLock guard(list_lock_);
    for (ListEntry* entry = items_.prev; entry != &items_ && taken.size() < max;) {
      WorkItem* item = reinterpret_cast<WorkItem*>(entry);
      entry = entry->prev;
      if (static_cast<uint32_t>(now - item->enqueue_tick) < item->delay_ms || !match(*item)) {
        continue;
      }
      ListRemoveEntry(&item->links);
      taken.push_back(item);
    }
  }
  // Left counted, the wake-ups of items no longer queued would keep an
  // empty queue's worker polling.
  MutexLock guard(wake_lock_);
  wake_count_ -= std::min<uint64_t>(wake_count_, taken.size());
  return taken;
}

bool DelayedWorkQueue::RunOneDueItem() {
  WorkItem* item = TakeDueItem(platform::GetClock().TickCount());
  if (item == nullptr) return false;
  RunHandler(item);
  return true;
}

void DelayedWorkQueue::WorkerMain() {
  for (;;) {
    bool woken = WaitForWake();
    if (stop_.load(std::memory_order_acquire)) break;
    if (!woken) continue;
    WorkItem* item = TakeDueItem(platform::GetClock().TickCount());
    if (item != nullptr) {
      RunHandler(item);
      continue;
    }
    // Nothing due: look again shortly.
    platform::GetClock().SleepMs(kNotDuePauseMs);
    Wake();
  }
}

DelayedWorkQueue& ProcessWorkQueue() {
  static DelayedWorkQueue* queue = new DelayedWorkQueue();  // lives as long as the process
  return *queue;
}

void InitDelayedWorkQueue() { ProcessWorkQueue().Init(); }

bool StartDelayedWorkQueue() { return ProcessWorkQueue().Start(); }

int PostWorkItem(WorkItem* item) { return ProcessWorkQueue().Post(item) ? 1 : 0; }

void StopDelayedWorkQueue() { ProcessWorkQueue().Stop(); }

bool RequeueWorkItem(DelayedWorkQueue& queue, WorkItem* item, uint32_t delay_ms) {
  item->enqueue_tick = platform::GetClock().TickCount();
  item->delay_ms = delay_ms;
  if (queue.Post(item)) return true;
  ReleaseWorkItem(item);
  return false;
}

}  // namespace vesk::client
