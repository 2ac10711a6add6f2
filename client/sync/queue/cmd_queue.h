// The per-volume command queue: the persistent store ("veskop.dat"), the
// in-memory queue of requests whose answer only matters while the client
// runs, the semaphores that wake their two sender threads, and the start and
// stop of all of it at mount and unmount.
//
// A DriveContext owns its CmdQueueState through DriveContext::cmd_queue from
// StartCmdQueue to StopCmdQueue; other threads reach it only in between (the
// mount starts the queue before it publishes the volume, and the unmount
// drains the volume's requests before it stops the queue).
//
// Lock order: diff_set_lock before the store's QueueLock, never after; no one
// holds the QueueLock and mem_queue_lock together.
#ifndef VESK_CLIENT_SYNC_CMD_QUEUE_H_
#define VESK_CLIENT_SYNC_CMD_QUEUE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/sync/queue/cmd_queue_store.h"
#include "client/sync/work/intrusive_list.h"
#include "util/result_code.h"
#include "util/thread_annotations.h"

namespace vesk::client {

struct DriveContext;

// A counting semaphore (0 to 0x7FFFFFFF) whose waits can be ended by the
// owner's stop flag: the stopper releases once more after setting it.
class QueueSemaphore {
 public:
  static constexpr int64_t kMaxCount = 0x7FFFFFFF;
  // Adds `count` (capped at kMaxCount).
  void Release(int64_t count = 1);
  // Waits for a count and takes it.
  void Acquire();
  // Takes a count if one is there.
  bool TryAcquire();
  int64_t count();

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// One request on the in-memory queue. Plain heap record: allocate and free
// it with NewMemQueueEntry / FreeMemQueueEntry; it owns `cmd`.
struct MemQueueEntry {
  ListEntry links;  // first: MemQueue links entries through it
  int32_t cmd_code;
  int32_t drive_index;
  int64_t file_id;  // 0 for the access-list query
  uint32_t inode_no;
  uint32_t enqueue_tick;
  uint32_t delay_ms;
  uint8_t* cmd;
  uint32_t cmd_len;
  int32_t lock;  // CMD_FileLock only: 1 take, 0 release
};

// A zero-filled entry that takes ownership of `cmd` (a new[] block of
// `cmd_len` bytes), or null when memory is exhausted (cmd is then freed).
MemQueueEntry* NewMemQueueEntry(uint8_t* cmd, uint32_t cmd_len);
void FreeMemQueueEntry(MemQueueEntry* entry);

// Which end of MemQueue an entry joins.
enum class MemQueueEnd { kFront, kBack };

struct CmdQueueState {
  CmdQueueState();
  ~CmdQueueState();  // frees what is left on mem_queue
  CmdQueueState(const CmdQueueState&) = delete;
  CmdQueueState& operator=(const CmdQueueState&) = delete;

  CmdQueueStore store;             // QueueDb, its statements and QueueLock
  QueueSemaphore queue_semaphore;  // one release per stored row
  std::atomic<uint32_t> queue_stop{0};
  std::mutex diff_set_lock;  // serialises the rename lookups

  Mutex mem_queue_lock;
  ListEntry mem_queue GUARDED_BY(mem_queue_lock);  // MemQueueEntry records; the front is sent first
  QueueSemaphore mem_queue_semaphore;

  // The processor's count of creates accepted without a server id in a row
  // for the row it keeps retrying; only the processor thread uses them.
  int64_t id_less_row = 0;
  int id_less_answers = 0;
  // The create row found first at the start: the processor sends one row at
  // a time, oldest first, so only it can have been on its way when the
  // earlier run ended, and the server may hold its item with the answer
  // lost. A row moved or deleted since has another id (or none). Set before
  // the processor starts; only the processor thread uses it after.
  int64_t create_maybe_sent = 0;

  std::thread processor;   // sends the stored commands
  std::thread mem_thread;  // sends the in-memory queue
};

// Links `entry` at `end` of the volume's in-memory queue and wakes its
// thread once.
void PushMemQueue(CmdQueueState* queue, MemQueueEntry* entry, MemQueueEnd end);
// Unlinks the front entry, or returns null on an empty queue.
MemQueueEntry* PopMemQueueFront(CmdQueueState* queue);

// The thread routines that empty the two queues. They are registered by the
// code that owns them; StartCmdQueue starts those that are registered.
using CmdQueueThreadMain = void (*)(DriveContext* context);
void SetCmdQueueThreadMains(CmdQueueThreadMain processor, CmdQueueThreadMain mem_queue);

// Called by StartCmdQueue when the volume's database was found damaged and
// set aside (as `set_aside_path`) for a fresh, empty one: the commands it
// held are lost. The sync engine does not talk to the GUI program itself;
// the application registers a report that does (a status message).
using CmdQueueLossReport = void (*)(DriveContext* context, const std::string& set_aside_path);
void SetCmdQueueLossReport(CmdQueueLossReport report);

// At mount, after the containers are open: makes the volume's queue state,
// opens its database in the container folder of context->fs_params, empties
// its rename records (veskdiff_set) but for the deletions whose delete it
// could not queue (they wait for the next start), starts
// the registered threads and releases queue_semaphore once per stored row.
// When the database cannot be opened the state stays (so that every store
// operation fails cleanly), no thread is started and kVeskError is returned.
[[nodiscard]] ResultCode StartCmdQueue(DriveContext* context);

// At unmount: sets the stop flag, wakes and joins both threads, closes the
// database, frees the in-memory queue and the state. Does nothing when no
// queue was started.
void StopCmdQueue(DriveContext* context);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_CMD_QUEUE_H_
