#include "platform/named_channel.h"

#include <utility>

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

void NamedChannel::Close() {
  call_event_.Close();
  return_event_.Close();
  mutex_.Close();
  mapping_.Close();
}

}  // namespace vesk::platform
