/*
 * Keeps a recursive lock per thread: owner_ holds the thread and depth_ counts its nested holds,
 * and other threads wait on released_ until depth_ falls back to zero.
 */
#include "core/section_lock.h"

namespace vesk::core {

void SectionLock::Lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  // The owner re-enters without waiting.
  released_.wait(lock, [&] { return depth_ == 0 || owner_ == self; });
  owner_ = self;
  ++depth_;
}

bool SectionLock::TryLock() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  if (depth_ != 0 && owner_ != self) return false;
  owner_ = self;
  ++depth_;
  return true;
}

void SectionLock::Unlock() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
  // Only the last nested release frees the lock and wakes one waiter.
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    released_.notify_one();
  }
}

}  // namespace vesk::core
