// Lock annotations that clang's thread-safety analysis checks at compile
// time (-Wthread-safety): a field marked GUARDED_BY(mu) may be read or
// written only while `mu` is held, a function marked REQUIRES(mu) only be
// called with it held. The standard library's mutexes carry no annotations,
// so the locks the analysis follows are the wrappers below; each is a
// std::mutex (or std::recursive_mutex) underneath and works with
// std::condition_variable through its native() mutex.
//
// Other compilers see the macros expand to nothing and the wrappers as the
// plain mutexes they hold.
#ifndef VESK_UTIL_THREAD_ANNOTATIONS_H_
#define VESK_UTIL_THREAD_ANNOTATIONS_H_

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VESK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VESK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VESK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VESK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VESK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VESK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VESK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VESK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VESK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VESK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VESK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VESK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VESK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VESK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VESK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VESK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VESK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VESK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VESK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VESK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vesk {

// A std::mutex the analysis knows. Lockable, so std::unique_lock and
// std::scoped_lock take it too (the analysis then sees no hold: use
// MutexLock where guarded fields are touched).
template <typename Native>
class CAPABILITY("mutex") AnnotatedMutex {
 public:
  AnnotatedMutex() = default;
  AnnotatedMutex(const AnnotatedMutex&) = delete;
  AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock, where it cannot see the
  // hold (a caller's caller took it through a pointer).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  // For a condition variable's wait; the analysis sees none of it.
  Native& native() { return mu_; }

 private:
  Native mu_;
};

using Mutex = AnnotatedMutex<std::mutex>;
using RecursiveMutex = AnnotatedMutex<std::recursive_mutex>;

// A std::shared_mutex the analysis knows: many readers or one writer.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` shared (as a reader) for its scope.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderMutexLock() RELEASE_GENERIC() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` for its scope. unlock() and lock() give it up and take it
// again within the scope (around a wait or a round trip); the destructor
// releases it only when held.
template <typename M>
class SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over a hold the caller already has (after a try_lock).
  BasicMutexLock(M& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~BasicMutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

  bool held() const { return held_; }
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  M& mu_;
  bool held_ = true;
};

using MutexLock = BasicMutexLock<Mutex>;
using RecursiveMutexLock = BasicMutexLock<RecursiveMutex>;
// Holds a SharedMutex exclusively (as the writer).
using WriterMutexLock = BasicMutexLock<SharedMutex>;

}  // namespace vesk

#endif  // VESK_UTIL_THREAD_ANNOTATIONS_H_
