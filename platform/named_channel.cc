/*
 * Builds a request/reply channel from four named objects and reads a reply out of its shared
 * mapping. Create and Open fill a local channel step by step, each step running only while the
 * previous ones succeeded, and move it into *out only when all four are ready, so *out is left
 * untouched on failure. TakeReply takes the channel mutex, checks the frame length, copies the
 * payload and lets MutexHold release the mutex.
 */
#include "platform/named_channel.h"

#include <string_view>
#include <utility>

#include "platform/channel_frame.h"
#include "platform/debug_log.h"
#include "platform/seed_capture.h"

namespace vesk::platform {

ResultCode NamedChannel::Create(const NamedChannelNames& names, size_t size, NamedChannel* out) {
  NamedChannel channel;
  ResultCode rc = NamedMapping::Create(names.mapping, size, &channel.mapping_);
  if (rc == kVeskOk) rc = NamedMutex::Create(names.mutex, false, &channel.mutex_);
  if (rc == kVeskOk) {
    rc = NamedEvent::Create(names.call_event, EventReset::kAuto, false, &channel.call_event_);
  }
  if (rc == kVeskOk) {
    rc = NamedEvent::Create(names.return_event, EventReset::kAuto, false, &channel.return_event_);
  }
  if (rc != kVeskOk) return rc;
  *out = std::move(channel);
  return kVeskOk;
}

ResultCode NamedChannel::Open(const NamedChannelNames& names, size_t size, NamedChannel* out) {
  NamedChannel channel;
  ResultCode rc = NamedMapping::Open(names.mapping, size, &channel.mapping_);
  if (rc == kVeskOk) rc = NamedMutex::Open(names.mutex, &channel.mutex_);
  if (rc == kVeskOk) rc = NamedEvent::Open(names.call_event, &channel.call_event_);
  if (rc == kVeskOk) rc = NamedEvent::Open(names.return_event, &channel.return_event_);
  if (rc != kVeskOk) return rc;
  *out = std::move(channel);
  return kVeskOk;
}

ResultCode NamedChannel::TakeReply(uint32_t mutex_wait_ms, std::string* reply) {
  const WaitResult taken = mutex_.Wait(mutex_wait_ms);
  // An abandoned wait still leaves this thread owning the mutex, so it is released before the
  // possibly half-written reply is refused.
  if (taken == WaitResult::kAbandoned) {
    mutex_.Release();
    DebugOutput("channel", "reply not used: the mutex's owner died");
    return kVeskError;
  }
  // A timeout or failure leaves the mutex untaken, so there is nothing to release.
  if (taken != WaitResult::kSignaled) return kVeskError;
  MutexHold hold(&mutex_);
  uint32_t length = 0;
  // The mapping's size is passed in so that a length beyond it is refused before any copy.
  if (!ReadFrameLength(view(), size(), &length)) {
    DebugOutput("channel", "reply frame refused: bad length");
    return kVeskError;
  }
  if (SeedCaptureOn()) {
    CaptureSeed("channel_frame", "reply", std::string_view("\x01", 1), view(),
                kFrameHeaderSize + length);
  }
  // The payload starts right after the header and is exactly `length` bytes long.
  reply->assign(reinterpret_cast<const char*>(view()) + kFrameHeaderSize, length);
  return kVeskOk;
}

void NamedChannel::Close() {
  call_event_.Close();
  return_event_.Close();
  mutex_.Close();
  mapping_.Close();
}

}  // namespace vesk::platform
