// The frame every container export runs in: find the container, take its
// reader-writer lock, check that it is mapped, do the work, and turn any C++
// exception into the export's failure value. Arguments that reach the work
// (indexes, links, counts) are checked there against the container's tables.
#ifndef VESK_CORE_EXPORT_FRAME_H_
#define VESK_CORE_EXPORT_FRAME_H_

#include <cstdint>
#include <utility>

#include "core/container.h"
#include "platform/crash_guard.h"
#include "util/vesk_util.h"

namespace vesk::core {

enum class Access {
  kNone,       // no lock: the caller orders access (record-level exports)
  kShared,     // reads, inode creation, allocations under the map mutexes
  kExclusive,  // structural changes
};

// Holds a container's reader-writer lock for one scope.
class ContainerLock {
 public:
  ContainerLock(Container& container, Access access) : container_(container), access_(access) {
    if (access_ == Access::kShared) {
      held_ = AcquireReaderLock2(&container_.rw_lock, kVeskInfinite) != 0;
    } else if (access_ == Access::kExclusive) {
      held_ = AcquireWriterLock2(&container_.rw_lock, kVeskInfinite) != 0;
    } else {
      held_ = true;
    }
  }
  ~ContainerLock() {
    if (!held_) return;
    if (access_ == Access::kShared) ReleaseReaderLock2(&container_.rw_lock);
    if (access_ == Access::kExclusive) ReleaseWriterLock2(&container_.rw_lock);
  }
  ContainerLock(const ContainerLock&) = delete;
  ContainerLock& operator=(const ContainerLock&) = delete;

  bool held() const { return held_; }

 private:
  Container& container_;
  Access access_;
  bool held_ = false;
};

// Runs `work(Container&)` in the frame; answers `failure` when the slot or
// container is out of range, was never opened, is closed, or the work throws
// or faults. A fault (a container file cut short under its mapping, with the
// process's crash handler installed) ends the work inside the lock's scope,
// so the lock is still let go.
template <typename Result, typename Work>
Result RunOnContainer(uint32_t slot, uint32_t container, Access access, Result failure,
                      Work&& work) noexcept {
  try {
    Container* c = FindContainer(slot, container);
    if (c == nullptr) return failure;
    ContainerLock lock(*c, access);
    if (!lock.held() || !c->mapped.load(std::memory_order_acquire)) return failure;
    Result result = failure;
    if (!platform::ContainFaults([&] { result = std::forward<Work>(work)(*c); })) return failure;
    return result;
  } catch (...) {
    return failure;
  }
}

}  // namespace vesk::core

#endif  // VESK_CORE_EXPORT_FRAME_H_
