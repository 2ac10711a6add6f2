// The driver channel as a start-up module: register the request callback,
// run the receive loop on its own thread, then send the driver its two flag
// words; at shutdown stop the loop.
#ifndef VESK_CLIENT_APP_DRIVER_MODULE_H_
#define VESK_CLIENT_APP_DRIVER_MODULE_H_

#include <cstdint>

#include "client/app/client_module.h"
#include "client/fs/driver_loop.h"
#include "client/volume/driver_channel.h"

namespace vesk::client {

class DriverModule : public ClientModule {
 public:
  // Pause between the start of the loop and the first flag request.
  static constexpr uint32_t kSettleMs = 200;

  // `channel` must outlive the module.
  DriverModule(DriverChannel& channel, DriverRequestCallback callback);

  const char* name() const override { return "driver loop"; }
  bool Start() override;
  void Stop() override;

  // The driver flag word as last sent (bit 0 set at start-up).
  uint32_t driver_flags() const { return driver_flags_; }

 private:
  DriverChannel& channel_;
  DriverRequestCallback callback_;
  DriverLoop loop_;
  uint32_t driver_flags_ = 0;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_DRIVER_MODULE_H_
