#include "platform/named_mutex.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <new>

#include "platform/debug_log.h"
#include "platform/thread_id.h"
#include "platform/thread_sanitizer.h"

namespace vesk::platform {

// The shared block of a mutex, the whole of its file. The pthread mutex is
// the machine's own layout; `layout` records its size so that a program built
// for another layout refuses the block.
struct MutexBlock {
  uint32_t magic;   // kMagic once the block is made
  uint32_t layout;  // kLayout
  // The owning thread's system-wide id, 0 when free, and how many times it
  // holds the mutex. Written only by the owner, under the mutex, so that a
  // release by a thread that does not own it is refused before it reaches
  // the pthread mutex. Stale after an owner died: reset on kAbandoned.
  std::atomic<uint32_t> owner;
  uint32_t depth;
  pthread_mutex_t mutex;  // robust, process-shared, recursive
};
static_assert(offsetof(MutexBlock, owner) == 8);
static_assert(offsetof(MutexBlock, depth) == 12);
static_assert(offsetof(MutexBlock, mutex) == 16);

namespace {

constexpr char kTag[] = "ipc";
constexpr uint32_t kMagic = 0x54554D56;  // "VMUT"
constexpr uint32_t kLayout = (1u << 16) | sizeof(pthread_mutex_t);

bool InitMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

// The thread checker does not follow a timed lock that reports a dead owner
// (it records only a plain success), so under it timed waits poll with
// try-locks, which it follows in full.
constexpr bool kPollTimedWaits = VESK_THREAD_SANITIZER;

// CLOCK_REALTIME now plus `ms`: pthread_mutex_timedlock's clock. A wait is cut
// into short slices, so a jump of the wall clock stretches one slice at most.
struct timespec RealtimeIn(uint32_t ms) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (ts.tv_nsec >= 1000000000) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000;
  }
  return ts;
}

}  // namespace

MutexBlock* NamedMutex::block() const {
  return std::launder(static_cast<MutexBlock*>(file_.data()));
}

ResultCode NamedMutex::Create(std::string_view name, bool initially_owned, NamedMutex* out,
                              bool* existed) {
  out->Close();
  // The creator takes the mutex before it is published, so nobody can take
  // it between creation and ownership.
  auto init = [&](void* data) {
    MutexBlock* b = new (data) MutexBlock{};
    if (!InitMutex(&b->mutex)) return false;
    if (initially_owned) {
      if (pthread_mutex_lock(&b->mutex) != 0) return false;
      b->owner.store(CurrentThreadId(), std::memory_order_relaxed);
      b->depth = 1;
    }
    b->magic = kMagic;
    b->layout = kLayout;
    return true;
  };
  // A block that lost the race to be published leaves this thread's list of
  // robust mutexes before it is unmapped.
  auto discard = [&](void* data) {
    if (!initially_owned) return;
    MutexBlock* b = static_cast<MutexBlock*>(data);
    b->owner.store(0, std::memory_order_relaxed);
    b->depth = 0;
    pthread_mutex_unlock(&b->mutex);
  };
  bool was_there = false;
  ResultCode rc = SharedObjectFile::Create(SharedObjectFile::Kind::kMutex, name, sizeof(MutexBlock),
                                           init, discard, &out->file_, &was_there);
  if (existed != nullptr) *existed = was_there;
  if (rc != kVeskOk) return rc;
  if (was_there) {
    const MutexBlock* b = out->block();
    if (b->magic != kMagic || b->layout != kLayout) {
      DebugOutput(kTag, "refusing a damaged mutex block");
      out->file_.Close();
      return kVeskError;
    }
  } else if (initially_owned) {
    out->holds_.store(1);
  }
  return kVeskOk;
}

ResultCode NamedMutex::Open(std::string_view name, NamedMutex* out) {
  out->Close();
  ResultCode rc =
      SharedObjectFile::Open(SharedObjectFile::Kind::kMutex, name, sizeof(MutexBlock), &out->file_);
  if (rc != kVeskOk) return rc;
  const MutexBlock* b = out->block();
  if (b->magic != kMagic || b->layout != kLayout) {
    DebugOutput(kTag, "refusing a damaged mutex block");
    out->file_.Close();
    return kVeskError;
  }
  return kVeskOk;
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : file_(std::move(other.file_)), holds_(other.holds_.exchange(0)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    Close();
    file_ = std::move(other.file_);
    holds_.store(other.holds_.exchange(0));
  }
  return *this;
}

WaitResult NamedMutex::Taken(int lock_result) {
  MutexBlock* b = block();
  switch (lock_result) {
    case 0:
      break;
    case EOWNERDEAD:
      // The owner died holding it. It is ours now; mark it usable again and
      // tell the caller, who decides about the data it guards.
      pthread_mutex_consistent(&b->mutex);
      b->depth = 0;
      break;
    case EBUSY:
    case ETIMEDOUT:
      return WaitResult::kTimeout;
    default:  // ENOTRECOVERABLE, EAGAIN (recursion too deep)
      return WaitResult::kFailed;
  }
  if (b->depth++ == 0) b->owner.store(CurrentThreadId(), std::memory_order_relaxed);
  holds_.fetch_add(1);
  return lock_result == 0 ? WaitResult::kSignaled : WaitResult::kAbandoned;
}

WaitResult NamedMutex::Wait(uint32_t timeout_ms) {
  if (!is_open()) return WaitResult::kFailed;
  pthread_mutex_t* mutex = &block()->mutex;
  if (timeout_ms == kWaitInfinite) return Taken(pthread_mutex_lock(mutex));
  WaitDeadline deadline(timeout_ms);
  for (;;) {
    uint32_t ms = deadline.NextSliceMs();
    // Once the time is up, one last try: a free mutex is taken even then.
    if (ms == 0) return Taken(pthread_mutex_trylock(mutex));
    if (kPollTimedWaits) {
      int rc = pthread_mutex_trylock(mutex);
      if (rc != EBUSY) return Taken(rc);
      struct timespec pause = {0, 1000 * 1000};
      nanosleep(&pause, nullptr);
      continue;
    }
    struct timespec until = RealtimeIn(ms);
    int rc = pthread_mutex_timedlock(mutex, &until);
    if (rc != ETIMEDOUT) return Taken(rc);
  }
}

WaitResult NamedMutex::TryTake(uint32_t) {
  if (!is_open()) return WaitResult::kFailed;
  return Taken(pthread_mutex_trylock(&block()->mutex));
}

bool NamedMutex::Release() {
  if (!is_open()) return false;
  MutexBlock* b = block();
  // Only the owner ever stores its own id here, so this is exact for the caller.
  if (b->owner.load(std::memory_order_relaxed) != CurrentThreadId()) return false;
  if (--b->depth == 0) b->owner.store(0, std::memory_order_relaxed);
  if (pthread_mutex_unlock(&b->mutex) != 0) return false;
  int held = holds_.load();
  while (held > 0 && !holds_.compare_exchange_weak(held, held - 1)) {
  }
  return true;
}

void NamedMutex::Close() {
  if (!is_open()) return;
  if (holds_.exchange(0) > 0) {
    DebugOutput(kTag, "a mutex closed while owned stays mapped until the process ends");
    file_.Abandon();
    return;
  }
  file_.Close();
}

}  // namespace vesk::platform
