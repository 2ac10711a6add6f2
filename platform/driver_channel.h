// DriverChannel: the only path between the client and the file-system driver.
//
// Five operations: register the request callback, send one control request
// and wait for its one-word answer, run the blocking receive loop, stop it,
// release the registration. The FUSE driver (driver/) implements it; the
// client's loopback implementation serves its tests. This header is shared by
// both sides and depends on nothing else of the project.
#ifndef VESK_PLATFORM_DRIVER_CHANNEL_H_
#define VESK_PLATFORM_DRIVER_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vesk::platform {

// Called once for each driver request; the reply is complete when it returns.
// `request` holds `request_length` bytes as the driver sent them and `reply`
// has room for `reply_capacity` bytes: the callback checks both before it
// reads or writes. It stores the number of reply bytes in `*reply_size` (for
// a code it does not serve it leaves the word as it was) and returns 1.
// Several calls may run at once, on threads of the channel's choosing.
using DriverRequestCallback =
    std::function<int(uint32_t code, const uint8_t* request, size_t request_length, uint8_t* reply,
                      size_t reply_capacity, uint32_t* reply_size)>;

class DriverChannel {
 public:
  // Registration mode for the older platform generation; 4 otherwise.
  static constexpr uint32_t kModeLegacy = 1;
  static constexpr uint32_t kModeCurrent = 4;

  virtual ~DriverChannel() = default;

  // Every driver request becomes a call of `callback` from now on.
  virtual bool Register(uint32_t mode, DriverRequestCallback callback) = 0;

  // Sends one control request and returns once the driver has answered.
  // True when the answer arrived: then `*answer_length` (at most
  // `answer_capacity`) bytes of `answer` hold it. False when the request could
  // not be delivered; `answer` then holds nothing valid. May be called from
  // any thread, also while the loop runs and from inside a callback.
  virtual bool Send(const void* request, size_t request_length, void* answer,
                    size_t answer_capacity, uint32_t* answer_length) = 0;

  // Blocks and calls the callback for each request until Stop. Returns true
  // when it ended because of Stop.
  virtual bool Run() = 0;

  // Makes Run return (also when called before Run begins).
  virtual void Stop() = 0;

  // Undoes the registration.
  virtual void Release() = 0;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_DRIVER_CHANNEL_H_
