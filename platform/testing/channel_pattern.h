// The cross-process call pattern of the client's channels, for tests and
// benchmarks of the named objects: the requester takes the mutex, writes a
// frame (10 ASCII digits of length, then the payload) into the mapping,
// releases the mutex and sets the call event; the server waits for the call
// event, takes the mutex, answers in the same place, releases the mutex and
// sets the return event; the requester waits for the return event and takes
// the mutex again to read the answer. An exit event ends the server.
#ifndef VESK_PLATFORM_TESTING_CHANNEL_PATTERN_H_
#define VESK_PLATFORM_TESTING_CHANNEL_PATTERN_H_

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "platform/wait.h"

namespace vesk::platform::testing {

inline constexpr size_t kFrameDigits = 10;

struct ChannelObjects {
  NamedEvent call, ret, exit;
  NamedMutex mutex;
  NamedMapping map;

  bool Create(const std::string& prefix, size_t size) {
    return NamedEvent::Create(prefix + "callevent", EventReset::kAuto, false, &call) == kVeskOk &&
           NamedEvent::Create(prefix + "retevent", EventReset::kAuto, false, &ret) == kVeskOk &&
           NamedEvent::Create(prefix + "exitevent", EventReset::kAuto, false, &exit) == kVeskOk &&
           NamedMutex::Create(prefix + "mutex", false, &mutex) == kVeskOk &&
           NamedMapping::Create(prefix + "memmap", size, &map) == kVeskOk;
  }
  bool Open(const std::string& prefix) {
    return NamedEvent::Open(prefix + "callevent", &call) == kVeskOk &&
           NamedEvent::Open(prefix + "retevent", &ret) == kVeskOk &&
           NamedEvent::Open(prefix + "exitevent", &exit) == kVeskOk &&
           NamedMutex::Open(prefix + "mutex", &mutex) == kVeskOk &&
           NamedMapping::Open(prefix + "memmap", 0, &map) == kVeskOk;
  }

  bool WriteFrame(std::string_view payload) {
    if (payload.size() > map.size() - kFrameDigits) return false;
    char digits[kFrameDigits + 1];
    std::snprintf(digits, sizeof digits, "%010zu", payload.size());
    std::memcpy(map.data(), digits, kFrameDigits);
    std::memcpy(map.data() + kFrameDigits, payload.data(), payload.size());
    return true;
  }
  // The payload of the frame in the mapping; false when the digits are not
  // digits or claim more than the mapping holds.
  bool ReadFrame(std::string* payload) const {
    size_t length = 0;
    for (size_t i = 0; i < kFrameDigits; ++i) {
      unsigned char c = map.data()[i];
      if (c < '0' || c > '9') return false;
      length = length * 10 + (c - '0');
    }
    if (length > map.size() - kFrameDigits) return false;
    payload->assign(reinterpret_cast<const char*>(map.data()) + kFrameDigits, length);
    return true;
  }
};

class ChannelClient {
 public:
  bool Create(const std::string& prefix, size_t size) { return objects_.Create(prefix, size); }

  bool Call(std::string_view request, std::string* reply, uint32_t timeout_ms) {
    if (objects_.mutex.Wait(kWaitInfinite) != WaitResult::kSignaled) return false;
    bool written = objects_.WriteFrame(request);
    objects_.mutex.Release();
    if (!written) return false;
    objects_.call.Set();
    if (objects_.ret.Wait(timeout_ms) != WaitResult::kSignaled) return false;
    if (objects_.mutex.Wait(3000) != WaitResult::kSignaled) return false;
    bool read = objects_.ReadFrame(reply);
    objects_.mutex.Release();
    return read;
  }

  void StopServer() { objects_.exit.Set(); }

 private:
  ChannelObjects objects_;
};

class ChannelServer {
 public:
  bool Open(const std::string& prefix) { return objects_.Open(prefix); }

  // Answers calls until the exit event is set (true) or an object fails.
  bool Serve(const std::function<std::string(std::string_view)>& answer) {
    std::string request;
    for (;;) {
      Waitable* objects[] = {&objects_.call, &objects_.exit};
      WaitAnyResult woke = WaitForAny(objects, kWaitInfinite);
      if (woke.result != WaitResult::kSignaled) return false;
      if (woke.index == 1) return true;
      WaitResult taken = objects_.mutex.Wait(kWaitInfinite);
      if (taken != WaitResult::kSignaled && taken != WaitResult::kAbandoned) return false;
      std::string reply = objects_.ReadFrame(&request) ? answer(request) : std::string();
      objects_.WriteFrame(reply);
      objects_.mutex.Release();
      objects_.ret.Set();
    }
  }

 private:
  ChannelObjects objects_;
};

}  // namespace vesk::platform::testing

#endif  // VESK_PLATFORM_TESTING_CHANNEL_PATTERN_H_
