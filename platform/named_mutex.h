// A named mutex shared between processes, owned by a thread. The owning
// thread may take it again (it must then release it as often). When the owner
// dies holding it (its thread ends, its process is killed, kill -9 included),
// the next waiter gets it with WaitResult::kAbandoned: it owns the mutex, but
// what the mutex guards may be half-changed.
//
// Built on a robust, process-shared, recursive pthread mutex in a shared file:
// the kernel walks each dying thread's list of robust mutexes and marks the
// ones it held.
#ifndef VESK_PLATFORM_NAMED_MUTEX_H_
#define VESK_PLATFORM_NAMED_MUTEX_H_

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/shared_object.h"
#include "platform/wait.h"
#include "util/result_code.h"

namespace vesk::platform {

// The shared block of a mutex (named_mutex.cc).
struct MutexBlock;

class NamedMutex : public Waitable {
 public:
  // Creates the mutex `name`, owned by the calling thread when
  // `initially_owned`, or opens the live one (which is then not taken, as on
  // Windows). *existed (may be null) tells which.
  [[nodiscard]] static ResultCode Create(std::string_view name, bool initially_owned,
                                         NamedMutex* out, bool* existed = nullptr);
  // Opens the live mutex `name`; kVeskItemNotExisted when there is none.
  [[nodiscard]] static ResultCode Open(std::string_view name, NamedMutex* out);

  NamedMutex() = default;
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  ~NamedMutex() override { Close(); }

  bool is_open() const { return file_.is_open(); }
  // kSignaled or kAbandoned: the caller owns the mutex.
  WaitResult Wait(uint32_t timeout_ms) override;
  // False when the calling thread does not own the mutex.
  bool Release();
  // Closes the handle. A mutex that a thread still owns through this handle
  // stays mapped for the rest of the process, because the kernel reads it
  // when that thread ends; release before closing.
  void Close();

 protected:
  uint32_t BeginWait() override { return 0; }
  WaitResult TryTake(uint32_t begin) override;
  std::atomic<uint32_t>* WakeWord() override { return nullptr; }
  void CountSleeper(int) override {}

 private:
  MutexBlock* block() const;
  WaitResult Taken(int lock_result);

  SharedObjectFile file_;
  // Times a thread took the mutex through this handle and has not released it.
  std::atomic<int> holds_{0};
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_NAMED_MUTEX_H_
