// SectionLock: a recursive per-thread lock with a try operation, the
// counterpart of the container's "file-system critical section" that callers
// take through veskLockFileSystem. Unlike a bare recursive mutex, a release
// by a thread that does not own it is ignored instead of being undefined.
#ifndef VESK_CORE_SECTION_LOCK_H_
#define VESK_CORE_SECTION_LOCK_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vesk::core {

class SectionLock {
 public:
  void Lock();
  bool TryLock();
  // Ignored unless the calling thread owns the lock.
  void Unlock();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::thread::id owner_;  // guarded by mutex_; default id when free
  uint32_t depth_ = 0;     // guarded by mutex_
};

}  // namespace vesk::core

#endif  // VESK_CORE_SECTION_LOCK_H_
