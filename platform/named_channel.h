// A request/reply channel between two processes: a named mapping that holds
// one ChannelFrame at a time, a mutex that whoever touches the mapping holds,
// an auto-reset call event (a request is in the mapping) and an auto-reset
// return event (the reply is). The side that owns the channel creates it; its
// peer opens it. The objects live as long as either side has them open.
#ifndef VESK_PLATFORM_NAMED_CHANNEL_H_
#define VESK_PLATFORM_NAMED_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "util/result_code.h"

namespace vesk::platform {

struct NamedChannelNames {
  std::string call_event;
  std::string return_event;
  std::string mutex;
  std::string mapping;
};

// Releases a mutex that the calling thread took, on every way out of a scope.
class MutexHold {
 public:
  explicit MutexHold(NamedMutex* mutex) : mutex_(mutex) {}
  ~MutexHold() { Release(); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;
  void Release() {
    if (mutex_ != nullptr) mutex_->Release();
    mutex_ = nullptr;
  }

 private:
  NamedMutex* mutex_;
};

class NamedChannel {
 public:
  // Creates (or opens, if live) the four objects; the events start not set
  // and the mutex not owned. The mapping has `size` bytes.
  [[nodiscard]] static ResultCode Create(const NamedChannelNames& names, size_t size,
                                         NamedChannel* out);
  // Opens the four live objects; the mapping must have `size` bytes.
  // kVeskItemNotExisted while any of them does not exist yet.
  [[nodiscard]] static ResultCode Open(const NamedChannelNames& names, size_t size,
                                       NamedChannel* out);

  bool is_open() const { return mapping_.is_open(); }
  NamedEvent& call_event() { return call_event_; }
  NamedEvent& return_event() { return return_event_; }
  NamedMutex& mutex() { return mutex_; }
  unsigned char* view() const { return mapping_.data(); }
  size_t size() const { return mapping_.size(); }

  // After the return event: takes the mutex within `mutex_wait_ms`, copies
  // the reply frame's payload into *reply and lets the mutex go. kVeskError
  // on a time-out, when the mutex's owner died (the reply may be
  // half-written) or when the frame's length is refused.
  [[nodiscard]] ResultCode TakeReply(uint32_t mutex_wait_ms, std::string* reply);

  // Closes the four handles (the mutex must not be held by this process).
  void Close();

 private:
  NamedEvent call_event_;
  NamedEvent return_event_;
  NamedMutex mutex_;
  NamedMapping mapping_;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_NAMED_CHANNEL_H_
