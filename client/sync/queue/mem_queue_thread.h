// The memory-queue thread: the thread of a mounted volume that sends the
// requests of its in-memory queue (server locks, access-list queries, file
// security and file history) and hands the answers to their owners.
//
// An entry that could not be delivered, or got a network error, goes back to
// the front and is tried again after kQueueRetryMs; an entry not yet due goes
// to the back. The queue's lock is left while a request is out, so builders
// can queue new entries meanwhile.
#ifndef VESK_CLIENT_SYNC_MEM_QUEUE_THREAD_H_
#define VESK_CLIENT_SYNC_MEM_QUEUE_THREAD_H_

#include <cstdint>

namespace vesk::client {

struct DriveContext;

// A pass that meets an entry not yet due sleeps this long.
inline constexpr uint32_t kMemQueueNotDueSleepMs = 100;

// Thread routine: one drain per wake-up of mem_queue_semaphore; returns when
// the queue stops.
void MemQueueThread(DriveContext* context);

// One pass over the due entries at the front of the volume's memory queue.
void MemQueueDrain(DriveContext* context);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_MEM_QUEUE_THREAD_H_
