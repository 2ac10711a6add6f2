// RWLock: the record of the recursive reader-writer lock (see vesk_util.h
// for its operations). The caller owns the storage and embeds the record by
// value; InitRWLock readies it and DeleteRWLock releases what it holds.
//
// It is a C++ object (a mutex and condition variables): construct it as a
// member or with new, never copy it, and never memset or memcpy over it.
// Every field is private to rw_lock.cc and is read and written only while
// `mutex` is held.
#ifndef VESK_UTIL_RW_LOCK_H_
#define VESK_UTIL_RW_LOCK_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

// Hold counts of one thread: +1 per read hold, +kRWLockWriteHold per write
// hold, so 0x10001 is one write hold and one read hold.
inline constexpr uint32_t kRWLockWriteHold = 0x10000;

struct RWLockHolder {
  uint32_t thread_id;  // never 0
  // Never 0 except while the thread waits inside AcquireWriterLock2 holding
  // nothing: its entry is made before the wait, so that being handed the lock
  // needs no memory. An entry leaves the table when its count falls to 0.
  uint32_t hold_count;
};

// A writer waiting for the lock; it lives on the waiting thread's stack.
struct RWLockWaiter;

struct RWLock {
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  std::mutex mutex;
  // New readers wait here until writer_count is 0 (writer preference).
  std::condition_variable readers_cv;

  // Thread that has write access, 0 when none. While it is non-zero,
  // reader_count is 0: the lock is handed to a writer only when no other
  // thread's read hold counts.
  uint32_t writer = 0;
  // Writers that hold the lock or wait for it, upgrading readers included.
  // Non-zero makes new readers wait.
  uint32_t writer_count = 0;
  // Threads whose read holds block writers: every thread that holds only read
  // access, except an upgrading reader that stepped aside (see rw_lock.cc).
  uint32_t reader_count = 0;
  // Readers waiting on readers_cv.
  uint32_t waiting_readers = 0;

  // The one reader waiting to upgrade while still counted in reader_count; it
  // is handed the lock as soon as it is the only reader left.
  RWLockWaiter* upgrader = nullptr;
  // Writers waiting for the lock, in arrival order; the head is handed the
  // lock when no read hold counts and nobody writes.
  RWLockWaiter* queue_head = nullptr;
  RWLockWaiter* queue_tail = nullptr;

  // One entry per thread that holds the lock in any way; no size limit.
  std::vector<RWLockHolder> holders;
};

#endif  // VESK_UTIL_RW_LOCK_H_
