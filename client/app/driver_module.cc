/*
 * Start makes the channel the active one, runs the receive loop with the callback, waits
 * kSettleMs, then sends the driver and client flag words; Stop ends the loop before clearing the
 * active channel.
 */
#include "client/app/driver_module.h"

#include <utility>

#include "client/volume/fsd_control_request.h"
#include "client/volume/volume_table.h"
#include "platform/clock.h"
#include "platform/debug_log.h"

namespace vesk::client {

DriverModule::DriverModule(DriverChannel& channel, DriverRequestCallback callback)
    : channel_(channel), callback_(std::move(callback)), loop_(channel) {}

bool DriverModule::Start() {
  SetActiveDriverChannel(&channel_);
  // There is only one platform generation here, and it takes the current mode.
  if (!loop_.Start(DriverChannel::kModeCurrent, callback_)) {
    // A loop that did not start leaves no active channel behind, and the module is not marked
    // started.
    SetActiveDriverChannel(nullptr);
    return false;
  }
  platform::GetClock().SleepMs(kSettleMs);

  driver_flags_ |= kDriverFlagStarted;
  // A flag word that does not reach the driver is only logged; Start still succeeds.
  if (!SetFsdFlags(channel_, driver_flags_)) {
    platform::DebugOutput("driver", "the driver flags were not delivered");
  }
  ClientState* state = GetClientState();
  uint32_t client_flags = 0;
  if (state != nullptr) {
    state->client_flags.fetch_or(kClientFlagChangeServerReadOnly);
    // fetch_or returns the word as it was before, so OR-ing in the read bit gives the word as now
    // stored, with both new bits set; with no client state, 0 is sent.
    client_flags =
        state->client_flags.fetch_or(kClientFlagReadServerReadOnly) | kClientFlagReadServerReadOnly;
  }
  if (!SetFsdClientFlags(channel_, client_flags)) {
    platform::DebugOutput("driver", "the client flags were not delivered");
  }
  return true;
}

void DriverModule::Stop() {
  loop_.Stop();
  SetActiveDriverChannel(nullptr);
}

}  // namespace vesk::client
