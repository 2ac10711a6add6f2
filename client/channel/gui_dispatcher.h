// The single entry point for everything the GUI program sends the client on
// control2 and data2. Each message is answered at once with success (the
// channel test with its own reply); the answer only acknowledges receipt.
// The reply is serialised over the request, in the channel's mapping, once
// the request has been parsed and handled.
#ifndef VESK_CLIENT_CHANNEL_GUI_DISPATCHER_H_
#define VESK_CLIENT_CHANNEL_GUI_DISPATCHER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "client/channel/gui_handlers.h"
#include "util/result_code.h"

namespace vesk::client {

// Size of the channel test's reply data: 0x30000 bytes of 'A'.
inline constexpr size_t kTestReplyDataSize = 0x30000;

class GuiDispatcher {
 public:
  GuiDispatcher() : handlers_(std::make_shared<const GuiHandlers>()) {}

  // Changes the handler table. Safe at any time: a dispatch already running
  // finishes with the table it started with.
  void UpdateHandlers(const std::function<void(GuiHandlers&)>& edit);

  // Handles the `length`-byte message at `message` and writes the reply over
  // it; `capacity` is the room from `message` to the end of the mapping.
  // Always kVeskOk. *reply_length is 0 only when the reply did not fit.
  [[nodiscard]] ResultCode Dispatch(uint8_t* message, uint32_t length, size_t capacity,
                                    uint32_t* reply_length);

 private:
  std::shared_ptr<const GuiHandlers> Snapshot();

  std::mutex mu_;
  std::shared_ptr<const GuiHandlers> handlers_;  // guarded by mu_; never null
};

// The client's one dispatcher, used by the GUI listeners.
GuiDispatcher& ProcessGuiDispatcher();

// Process-wide form of GuiDispatcher::Dispatch.
[[nodiscard]] ResultCode DispatchGuiCommand(uint8_t* message, uint32_t length, size_t capacity,
                                            uint32_t* reply_length);

}  // namespace vesk::client

#endif  // VESK_CLIENT_CHANNEL_GUI_DISPATCHER_H_
