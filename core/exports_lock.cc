// Exports of the lock family: the container's section and reader-writer
// lock, and the named spin locks.
#include "core/container.h"
#include "core/spin_lock.h"
#include "core/vesk_core.h"

using vesk::core::Container;
using vesk::core::FindContainer;
using vesk::core::InodeRecord;

namespace {

// The reader-writer lock of an open container is handed out; a closed or
// unknown one answers 0 (a hold taken meanwhile is given back).
template <typename Acquire, typename Release>
int LockIfOpen(uint32_t slot, uint32_t container, Acquire acquire, Release release) {
  Container* c = FindContainer(slot, container);
  if (c == nullptr || !c->mapped.load(std::memory_order_acquire)) return 0;
  if (acquire(&c->rw_lock, kVeskInfinite) == 0) return 0;
  if (!c->mapped.load(std::memory_order_acquire)) {
    release(&c->rw_lock);
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" {

void veskLockFileSystem(uint32_t slot, uint32_t container) {
  if (Container* c = FindContainer(slot, container)) c->fs_section.Lock();
}

void veskUnlockFileSystem(uint32_t slot, uint32_t container) {
  if (Container* c = FindContainer(slot, container)) c->fs_section.Unlock();
}

int veskTryLockFileSystem(uint32_t slot, uint32_t container) {
  Container* c = FindContainer(slot, container);
  return c != nullptr && c->fs_section.TryLock() ? 1 : 0;
}

int veskLockFileSystemShare(uint32_t slot, uint32_t container) {
  return LockIfOpen(slot, container, AcquireReaderLock2, ReleaseReaderLock2);
}

void veskUnlockFileSystemShare(uint32_t slot, uint32_t container) {
  if (Container* c = FindContainer(slot, container)) ReleaseReaderLock2(&c->rw_lock);
}

int veskLockFileSystemExclusive(uint32_t slot, uint32_t container) {
  return LockIfOpen(slot, container, AcquireWriterLock2, ReleaseWriterLock2);
}

void veskUnlockFileSystemExclusive(uint32_t slot, uint32_t container) {
  if (Container* c = FindContainer(slot, container)) ReleaseWriterLock2(&c->rw_lock);
}

int veskLockInode(uint32_t /*slot*/, uint32_t /*container*/, uint32_t /*inode*/) { return 0; }

void PrintInodeBlkInfo(uint32_t /*slot*/, uint32_t /*container*/, const InodeRecord* /*record*/) {}

int veskAcquireSpinLock(uint32_t* word, int wait, const char* owner, uint32_t line) {
  try {
    return vesk::core::AcquireSpinLock(word, wait != 0, owner, line);
  } catch (...) {
    return 0;
  }
}

uint32_t veskReleaseSpinLock(uint32_t* word, const char* /*owner*/, uint32_t /*line*/) {
  return vesk::core::ReleaseSpinLock(word);
}

}  // extern "C"
