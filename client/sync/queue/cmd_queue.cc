/*
 * Manages a drive's command queue. It has a database store of queued rows with a semaphore that
 * gets one wake-up per row, and an in-memory list of entries with its own lock and semaphore.
 * StartCmdQueue creates the state, opens the store in the container folder, reports a set-aside
 * database and settles undecided deletes. It then starts the thread entry points registered
 * through SetCmdQueueThreadMains and releases one wake-up per existing row. StopCmdQueue sets the
 * stop flag, wakes and joins both threads, closes the store and frees the state. The entry points
 * and the loss report are process-wide and are read only when a queue starts.
 */
#include "client/sync/queue/cmd_queue.h"

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/result_log.h"
#include "client/sync/queue/rename_detection.h"
#include "client/volume/drive_context.h"
#include "platform/debug_log.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

using platform::DebugOutput;

// Guards the three process-wide hooks below; StartCmdQueue copies them once under this lock.
std::mutex g_thread_mains_lock;
CmdQueueThreadMain g_processor_main = nullptr;
CmdQueueThreadMain g_mem_queue_main = nullptr;
CmdQueueLossReport g_loss_report = nullptr;  // under g_thread_mains_lock

std::u16string_view ContainerFolder(const core::FsParams& params) {
  const char16_t* folder = params.container_folder;
  // Capacity in UTF-16 units, not bytes.
  size_t capacity = sizeof(params.container_folder) / sizeof(char16_t);
  size_t length = 0;
  while (length < capacity && folder[length] != u'\0') ++length;
  // A folder that fills the whole array has no terminator: refuse it.
  if (length == capacity) return {};
  // The view points into the context's parameters and is valid only while they are.
  return std::u16string_view(folder, length);
}

}  // namespace

void QueueSemaphore::Release(int64_t count) {
  // Zero or negative counts are ignored.
  if (count <= 0) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The total is capped at kMaxCount, so a large backlog released at start cannot push the count
    // past it.
    count_ = std::min(kMaxCount, count_ + std::min(count, kMaxCount));
  }
  // Notified after the lock is dropped, so woken waiters do not block on it.
  cv_.notify_all();
}

void QueueSemaphore::Acquire() {
  std::unique_lock<std::mutex> guard(lock_);
  // The predicate re-checks the count, so a spurious wake-up does not consume anything.
  cv_.wait(guard, [this] { return count_ > 0; });
  --count_;
}

bool QueueSemaphore::TryAcquire() {
  std::lock_guard<std::mutex> guard(lock_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

int64_t QueueSemaphore::count() {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

// Takes ownership of cmd, which must come from new[]. If the entry cannot be allocated, cmd is
// freed here so the caller never frees it twice.
MemQueueEntry* NewMemQueueEntry(uint8_t* cmd, uint32_t cmd_len) {
  auto* entry = new (std::nothrow) MemQueueEntry{};
  if (entry == nullptr) {
    delete[] cmd;
    return nullptr;
  }
  ListInit(&entry->links);
  entry->cmd = cmd;
  entry->cmd_len = cmd_len;
  return entry;
}

// Null is accepted.
void FreeMemQueueEntry(MemQueueEntry* entry) {
  if (entry == nullptr) return;
  delete[] entry->cmd;
  delete entry;
}

CmdQueueState::CmdQueueState() { ListInit(&mem_queue); }

// Entries still queued at teardown are freed with the state.
CmdQueueState::~CmdQueueState() {
  while (MemQueueEntry* entry = PopMemQueueFront(this)) FreeMemQueueEntry(entry);
}

// Front pushes jump ahead of everything already waiting. Each push releases exactly one wake-up
// after the list lock is dropped.
void PushMemQueue(CmdQueueState* queue, MemQueueEntry* entry, MemQueueEnd end) {
  {
    MutexLock guard(queue->mem_queue_lock);
    if (end == MemQueueEnd::kFront) {
      ListInsertHead(&queue->mem_queue, &entry->links);
    } else {
      ListInsertTail(&queue->mem_queue, &entry->links);
    }
  }
  queue->mem_queue_semaphore.Release();
}

// Does not take from the semaphore; the consumer balances that itself.
MemQueueEntry* PopMemQueueFront(CmdQueueState* queue) {
  MutexLock guard(queue->mem_queue_lock);
  ListEntry* links = ListRemoveHead(&queue->mem_queue);
  // Removing from an empty list returns the list head itself.
  if (links == &queue->mem_queue) return nullptr;
  // The cast requires links to sit at the start of MemQueueEntry.
  return reinterpret_cast<MemQueueEntry*>(links);
}

void SetCmdQueueThreadMains(CmdQueueThreadMain processor, CmdQueueThreadMain mem_queue) {
  std::lock_guard<std::mutex> guard(g_thread_mains_lock);
  g_processor_main = processor;
  g_mem_queue_main = mem_queue;
}

void SetCmdQueueLossReport(CmdQueueLossReport report) {
  std::lock_guard<std::mutex> guard(g_thread_mains_lock);
  g_loss_report = report;
}

[[nodiscard]] ResultCode StartCmdQueue(DriveContext* context) {
  // A second start on the same drive is refused.
  if (context->cmd_queue != nullptr) return kVeskError;  // already started
  auto* queue = new (std::nothrow) CmdQueueState();
  if (queue == nullptr) return kVeskNoMoreMemory;
  // Attached before the store opens, so after a failed open the context still holds the state and
  // StopCmdQueue can free it.
  context->cmd_queue = queue;

  std::string path;
  if (CmdQueueDbPath(ContainerFolder(context->fs_params), &path) != kVeskOk) {
    DebugOutput("CmdQueue", "drive %d: the database path does not fit",
                context->fs_params.drive_slot);
    return kVeskError;
  }
  if (queue->store.Open(path) != kVeskOk) {
    DebugOutput("CmdQueue", "drive %d: the command database cannot be opened",
                context->fs_params.drive_slot);
    return kVeskError;
  }
  CmdQueueThreadMain processor_main;
  CmdQueueThreadMain mem_queue_main;
  CmdQueueLossReport loss_report;
  {
    std::lock_guard<std::mutex> guard(g_thread_mains_lock);
    processor_main = g_processor_main;
    mem_queue_main = g_mem_queue_main;
    loss_report = g_loss_report;
  }
  // The commands of a damaged database were set aside with it: the server
  // will never hear of those changes, and the user is told.
  if (!queue->store.set_aside_path().empty() && loss_report != nullptr) {
    loss_report(context, queue->store.set_aside_path());
  }
  // The rename records of an earlier run carry another run's clock; the
  // deletes that run left undecided are decided first.
  std::vector<std::string> undecided;
  // A failure here is only logged; the clear below still runs with whatever was collected.
  LogIfFailed(QueueUndecidedDeletes(context, &undecided), "undecided deletes");
  if (queue->store.DiffSetClear(undecided) != kVeskOk) return kVeskError;
  QueuedCommand head;
  // Only when the oldest row is a create is its id recorded in create_maybe_sent.
  if (queue->store.FetchOldestCommand(&head) == kVeskOk && head.cmd_type == CMD_CreateFile) {
    queue->create_maybe_sent = head.id;
  }
  // std::thread throws when a thread cannot be created, so the failure is turned into an error
  // code.
  try {
    if (processor_main != nullptr) queue->processor = std::thread(processor_main, context);
    if (mem_queue_main != nullptr) queue->mem_thread = std::thread(mem_queue_main, context);
  } catch (const std::exception&) {
    DebugOutput("CmdQueue", "drive %d: a queue thread cannot be started",
                context->fs_params.drive_slot);
    return kVeskError;
  }

  // Every row left from an earlier run gets one wake-up.
  int64_t rows = 0;
  if (queue->store.CountQueuedCommands(&rows) != kVeskOk) return kVeskError;
  // Released after the threads start, so the processor finds the backlog already counted.
  queue->queue_semaphore.Release(rows);
  return kVeskOk;
}

void StopCmdQueue(DriveContext* context) {
  CmdQueueState* queue = context->cmd_queue;
  if (queue == nullptr) return;
  // Both semaphores get one extra wake-up so that a blocked Acquire returns and the thread sees
  // the stop flag.
  queue->queue_stop.store(1, std::memory_order_release);
  queue->queue_semaphore.Release();
  queue->mem_queue_semaphore.Release();
  if (queue->processor.joinable()) queue->processor.join();
  if (queue->mem_thread.joinable()) queue->mem_thread.join();
  // Closed only after both threads are joined, so no thread is still using the store.
  queue->store.Close();
  context->cmd_queue = nullptr;
  delete queue;  // frees the entries still on mem_queue
}

}  // namespace vesk::client
