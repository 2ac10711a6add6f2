// The recursive reader-writer lock.
//
// Every count lives in the RWLock record and changes only under its mutex.
// Readers wait on one condition variable for writer_count to fall to 0.
// Writers never compete for a free lock: whoever makes the lock free (a
// release, a waiter giving up) hands it in HandOff() to exactly one waiting
// writer, which finds itself the owner when it wakes. So no thread can slip in
// between a release and the wake-up of the writer that was next.
//
// Upgrades. A thread that only reads asks for write access:
//  - as the only counted reader it gets it at once;
//  - else it waits as `upgrader`, still counted as a reader, and is handed
//    the lock as soon as it is the only reader left. Its read hold never stops
//    counting, so an upgrade that times out returns at its deadline with the
//    read hold as it was;
//  - if another upgrader already waits, both would wait for each other. Then
//    a caller that waits without limit steps aside: it stops counting as a
//    reader (the other becomes the only reader and proceeds) and queues as a
//    writer. A caller with a time limit gets 0 at once instead, its read hold
//    intact: stepping aside lets another writer in while the thread still
//    believes it reads, and it could not then leave at its deadline.

#include "util/rw_lock.h"

#include <chrono>

#include "platform/debug_log.h"
#include "platform/thread_id.h"
#include "util/vesk_util.h"

struct RWLockWaiter {
  std::condition_variable cv;
  uint32_t thread_id = 0;
  bool granted = false;  // set under the mutex by HandOff: the waiter now writes
  RWLockWaiter* next = nullptr;
};

namespace {

using Guard = std::unique_lock<std::mutex>;

constexpr uint32_t kReadHoldMask = kRWLockWriteHold - 1;
constexpr uint32_t kMaxReadDepth = kReadHoldMask;
constexpr uint32_t kMaxWriteDepth = 0xFFFF;

RWLockHolder* FindHolder(RWLock* lock, uint32_t thread_id) {
  for (RWLockHolder& holder : lock->holders) {
    if (holder.thread_id == thread_id) return &holder;
  }
  return nullptr;
}

// Room for one more entry, so that adding it later cannot fail once counters
// have moved. False when memory is short.
bool ReserveHolder(RWLock* lock) {
  try {
    lock->holders.reserve(lock->holders.size() + 1);
    return true;
  } catch (...) {
    return false;
  }
}

void RemoveHolder(RWLock* lock, RWLockHolder* holder) {
  *holder = lock->holders.back();
  lock->holders.pop_back();
}

void Enqueue(RWLock* lock, RWLockWaiter* waiter) {
  waiter->next = nullptr;
  if (lock->queue_tail != nullptr) {
    lock->queue_tail->next = waiter;
  } else {
    lock->queue_head = waiter;
  }
  lock->queue_tail = waiter;
}

void Unlink(RWLock* lock, RWLockWaiter* waiter) {
  RWLockWaiter* previous = nullptr;
  for (RWLockWaiter* w = lock->queue_head; w != nullptr; previous = w, w = w->next) {
    if (w != waiter) continue;
    if (previous != nullptr) {
      previous->next = w->next;
    } else {
      lock->queue_head = w->next;
    }
    if (lock->queue_tail == w) lock->queue_tail = previous;
    return;
  }
}

// Makes `waiter` the owner. Notified under the mutex: the waiter's record is
// on its own stack and goes away as soon as it can see `granted`.
void Grant(RWLock* lock, RWLockWaiter* waiter) {
  lock->writer = waiter->thread_id;
  waiter->granted = true;
  waiter->cv.notify_one();
}

// Called after every change that may free the lock: hands it to the upgrader
// once it is the only reader, else to the oldest queued writer once no read
// hold counts, and lets readers in once no writer is left.
void HandOff(RWLock* lock) {
  if (lock->writer != 0) return;
  if (lock->upgrader != nullptr) {
    if (lock->reader_count == 1) {
      RWLockWaiter* waiter = lock->upgrader;
      lock->upgrader = nullptr;
      lock->reader_count = 0;
      Grant(lock, waiter);
    }
    return;
  }
  if (lock->queue_head != nullptr) {
    if (lock->reader_count == 0) {
      RWLockWaiter* waiter = lock->queue_head;
      lock->queue_head = waiter->next;
      if (lock->queue_head == nullptr) lock->queue_tail = nullptr;
      Grant(lock, waiter);
    }
    return;
  }
  if (lock->writer_count == 0 && lock->waiting_readers != 0) lock->readers_cv.notify_all();
}

// Waits until `done` holds; 0 answers at once, kVeskInfinite never gives up.
// The deadline is measured on the steady clock from the call.
template <typename Done>
bool WaitUntil(Guard& guard, std::condition_variable& cv, uint32_t timeout_ms, Done done) {
  if (timeout_ms == kVeskInfinite) {
    cv.wait(guard, done);
    return true;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return cv.wait_until(guard, deadline, done);
}

bool WaitForGrant(Guard& guard, RWLockWaiter& waiter, uint32_t timeout_ms) {
  return WaitUntil(guard, waiter.cv, timeout_ms, [&waiter] { return waiter.granted; });
}

// The calling thread holds only read access and is not the only reader.
int Upgrade(RWLock* lock, Guard& guard, uint32_t thread_id, uint32_t timeout_ms) {
  if (timeout_ms == 0) return 0;
  RWLockWaiter waiter;
  waiter.thread_id = thread_id;
  if (lock->upgrader == nullptr) {
    ++lock->writer_count;
    lock->upgrader = &waiter;
    if (WaitForGrant(guard, waiter, timeout_ms)) {
      FindHolder(lock, thread_id)->hold_count += kRWLockWriteHold;
      return 1;
    }
    lock->upgrader = nullptr;
    --lock->writer_count;
    HandOff(lock);
    return 0;
  }
  if (timeout_ms != kVeskInfinite) return 0;
  ++lock->writer_count;
  --lock->reader_count;
  Enqueue(lock, &waiter);
  HandOff(lock);
  WaitForGrant(guard, waiter, kVeskInfinite);
  FindHolder(lock, thread_id)->hold_count += kRWLockWriteHold;
  return 1;
}

// Gives up the write access of `holder`, whose count has just lost its last
// write hold; the read holds it keeps make it a plain reader.
void DropWriteAccess(RWLock* lock, RWLockHolder* holder) {
  lock->writer = 0;
  --lock->writer_count;
  if (holder->hold_count == 0) {
    RemoveHolder(lock, holder);
  } else {
    ++lock->reader_count;
  }
  HandOff(lock);
}

}  // namespace

extern "C" {

VESK_UTIL_API int InitRWLock(RWLock* lock) {
  if (lock == nullptr) return 0;
  Guard guard(lock->mutex);
  lock->writer = 0;
  lock->writer_count = 0;
  lock->reader_count = 0;
  lock->waiting_readers = 0;
  lock->upgrader = nullptr;
  lock->queue_head = nullptr;
  lock->queue_tail = nullptr;
  lock->holders.clear();
  return 1;
}

VESK_UTIL_API void DeleteRWLock(RWLock* lock) {
  if (lock == nullptr) return;
  Guard guard(lock->mutex);
  std::vector<RWLockHolder>().swap(lock->holders);
}

VESK_UTIL_API int AcquireReaderLock2(RWLock* lock, uint32_t timeout_ms) {
  if (lock == nullptr) return 0;
  const uint32_t thread_id = vesk::platform::CurrentThreadId();
  Guard guard(lock->mutex);
  // A thread that holds the lock in any way never waits for a read hold.
  if (RWLockHolder* holder = FindHolder(lock, thread_id)) {
    if ((holder->hold_count & kReadHoldMask) == kMaxReadDepth) return 0;
    ++holder->hold_count;
    return 1;
  }
  if (lock->writer_count != 0) {
    if (timeout_ms == 0) return 0;
    ++lock->waiting_readers;
    bool free =
        WaitUntil(guard, lock->readers_cv, timeout_ms, [lock] { return lock->writer_count == 0; });
    --lock->waiting_readers;
    if (!free) return 0;
  }
  if (!ReserveHolder(lock)) return 0;
  ++lock->reader_count;
  lock->holders.push_back({thread_id, 1});
  return 1;
}

VESK_UTIL_API void ReleaseReaderLock2(RWLock* lock) {
  if (lock == nullptr) return;
  const uint32_t thread_id = vesk::platform::CurrentThreadId();
  Guard guard(lock->mutex);
  RWLockHolder* holder = FindHolder(lock, thread_id);
  if (holder == nullptr || (holder->hold_count & kReadHoldMask) == 0) {
    vesk::platform::DebugOutput("rwlock", "read release by a thread without a read hold");
    return;
  }
  if (--holder->hold_count != 0) return;
  RemoveHolder(lock, holder);
  --lock->reader_count;
  HandOff(lock);
}

VESK_UTIL_API int AcquireWriterLock2(RWLock* lock, uint32_t timeout_ms) {
  if (lock == nullptr) return 0;
  const uint32_t thread_id = vesk::platform::CurrentThreadId();
  Guard guard(lock->mutex);
  RWLockHolder* holder = FindHolder(lock, thread_id);
  const uint32_t count = holder != nullptr ? holder->hold_count : 0;
  if (count >= kRWLockWriteHold) {
    if ((count >> 16) == kMaxWriteDepth) return 0;
    holder->hold_count += kRWLockWriteHold;
    return 1;
  }
  if (count != 0) {
    if (lock->reader_count == 1) {  // the only reader: upgrade without waiting
      lock->reader_count = 0;
      ++lock->writer_count;
      lock->writer = thread_id;
      holder->hold_count += kRWLockWriteHold;
      return 1;
    }
    return Upgrade(lock, guard, thread_id, timeout_ms);
  }
  if (lock->reader_count == 0 && lock->writer_count == 0) {
    if (!ReserveHolder(lock)) return 0;
    ++lock->writer_count;
    lock->writer = thread_id;
    lock->holders.push_back({thread_id, kRWLockWriteHold});
    return 1;
  }
  if (timeout_ms == 0 || !ReserveHolder(lock)) return 0;
  lock->holders.push_back({thread_id, 0});
  RWLockWaiter waiter;
  waiter.thread_id = thread_id;
  ++lock->writer_count;
  Enqueue(lock, &waiter);
  if (WaitForGrant(guard, waiter, timeout_ms)) {
    FindHolder(lock, thread_id)->hold_count = kRWLockWriteHold;
    return 1;
  }
  Unlink(lock, &waiter);
  --lock->writer_count;
  RemoveHolder(lock, FindHolder(lock, thread_id));
  HandOff(lock);  // readers this writer kept back may go on
  return 0;
}

VESK_UTIL_API void ReleaseWriterLock2(RWLock* lock) {
  if (lock == nullptr) return;
  const uint32_t thread_id = vesk::platform::CurrentThreadId();
  Guard guard(lock->mutex);
  RWLockHolder* holder = FindHolder(lock, thread_id);
  if (holder == nullptr || holder->hold_count < kRWLockWriteHold) {
    vesk::platform::DebugOutput("rwlock", "write release by a thread without a write hold");
    return;
  }
  holder->hold_count -= kRWLockWriteHold;
  if (holder->hold_count >= kRWLockWriteHold) return;  // a nested write hold remains
  DropWriteAccess(lock, holder);
}

VESK_UTIL_API void ReleaseAllRWLocks2(RWLock* lock) {
  if (lock == nullptr) return;
  const uint32_t thread_id = vesk::platform::CurrentThreadId();
  Guard guard(lock->mutex);
  RWLockHolder* holder = FindHolder(lock, thread_id);
  if (holder == nullptr || holder->hold_count == 0) return;
  if (holder->hold_count >= kRWLockWriteHold) {
    holder->hold_count = 0;  // read holds taken while writing go with it
    DropWriteAccess(lock, holder);
    return;
  }
  RemoveHolder(lock, holder);
  --lock->reader_count;
  HandOff(lock);
}

}  // extern "C"
