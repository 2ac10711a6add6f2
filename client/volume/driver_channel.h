// The driver channel the client process talks through. The interface and its
// callback live in platform/driver_channel.h, shared with the driver.
#ifndef VESK_CLIENT_VOLUME_DRIVER_CHANNEL_H_
#define VESK_CLIENT_VOLUME_DRIVER_CHANNEL_H_

#include <atomic>

#include "platform/driver_channel.h"

namespace vesk::client {

using platform::DriverChannel;
using platform::DriverRequestCallback;

// The channel the process talks to the driver through; null while none is
// connected. Start-up sets it before any volume is mounted.
inline std::atomic<DriverChannel*> g_driver_channel{nullptr};

inline DriverChannel* ActiveDriverChannel() {
  return g_driver_channel.load(std::memory_order_acquire);
}
inline void SetActiveDriverChannel(DriverChannel* channel) {
  g_driver_channel.store(channel, std::memory_order_release);
}

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_DRIVER_CHANNEL_H_
