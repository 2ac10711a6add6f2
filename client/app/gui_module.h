// The GUI program and its channels as one step of the client's start-up and
// shutdown (its slot is ModuleSlot::kGuiChannels): start the program, create
// the five channels and start the two listeners; at shutdown stop the
// program and close the channels. Handlers are registered with
// ProcessGuiDispatcher() by the parts that own them, before this step runs.
#ifndef VESK_CLIENT_APP_GUI_MODULE_H_
#define VESK_CLIENT_APP_GUI_MODULE_H_

#include "client/app/client_module.h"
#include "client/channel/gui_timeouts.h"
#include "util/result_code.h"

namespace vesk::client {

// Idempotent. A program that does not come up is not an error: the first
// send starts it again. Fails only when the channels cannot be created, and
// then leaves nothing running.
[[nodiscard]] ResultCode InitGuiChannels(const GuiChannelTimeouts& timeouts = GuiChannelTimeouts());
// Idempotent. Sends still running fail; later sends fail.
void ExitGuiChannels();

class GuiChannelsModule : public ClientModule {
 public:
  explicit GuiChannelsModule(const GuiChannelTimeouts& timeouts = GuiChannelTimeouts())
      : timeouts_(timeouts) {}
  const char* name() const override { return "GUI channels"; }
  bool Start() override { return InitGuiChannels(timeouts_) == kVeskOk; }
  void Stop() override { ExitGuiChannels(); }

 private:
  GuiChannelTimeouts timeouts_;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_GUI_MODULE_H_
