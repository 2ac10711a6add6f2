#include "client/app/gui_module.h"

#include <memory>
#include <mutex>

#include "client/channel/gui_channels.h"
#include "client/channel/gui_dispatcher.h"
#include "client/channel/gui_program.h"

namespace vesk::client {
namespace {

std::mutex g_mu;
// Replaced by the next InitGuiChannels after an ExitGuiChannels.
std::shared_ptr<GuiChannels> g_channels;  // guarded by g_mu

}  // namespace

[[nodiscard]] ResultCode InitGuiChannels(const GuiChannelTimeouts& timeouts) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_channels) return kVeskOk;
  auto program = std::make_shared<GuiProgram>(timeouts);
  // The channels hold the program alive through the deleter, so a send that
  // still holds the channels after ExitGuiChannels never sees it destroyed.
  std::shared_ptr<GuiChannels> channels(
      new GuiChannels(program.get(), &ProcessGuiDispatcher(), timeouts),
      [program](GuiChannels* c) { delete c; });
  const ResultCode rc = channels->Init();
  if (rc != kVeskOk) {
    channels->Exit();
    return rc;
  }
  g_channels = channels;
  InstallGuiChannels(std::move(channels));
  return kVeskOk;
}

void ExitGuiChannels() {
  std::shared_ptr<GuiChannels> channels;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    channels = std::move(g_channels);
  }
  InstallGuiChannels(nullptr);
  if (channels) channels->Exit();
}

}  // namespace vesk::client
