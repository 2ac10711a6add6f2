// libFuzzer target for the bytes another process leaves in a channel's
// mapping: the frame check, a NamedChannel's reply read and the GUI
// listener's read (a message through the dispatcher, its reply written
// back over it). The mapping is exactly as large as the input, so any read
// or write past it is caught.
//
// Input: one byte choosing the reader, then the mapping's bytes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/channel/gui_channels.h"
#include "client/channel/gui_dispatcher.h"
#include "platform/channel_frame.h"
#include "platform/named_channel.h"

namespace {

constexpr size_t kChannelSize = 4096;

// One named channel in a private folder, made on first use.
vesk::platform::NamedChannel* Channel() {
  static vesk::platform::NamedChannel* channel = [] {
    // Named objects go to VESK_IPC_DIR (the run's own folder).
    auto* made = new vesk::platform::NamedChannel;
    const vesk::platform::NamedChannelNames names{"fuzz_call", "fuzz_return", "fuzz_mutex",
                                                   "fuzz_map"};
    if (vesk::platform::NamedChannel::Create(names, kChannelSize, made) != kVeskOk) abort();
    return made;
  }();
  return channel;
}

void CheckFrame(const uint8_t* data, size_t size) {
  std::vector<uint8_t> view(data, data + size);
  uint32_t length = 0xFFFFFFFF;
  if (vesk::platform::ReadFrameLength(view.data(), view.size(), &length)) {
    if (length > vesk::platform::FramePayloadCapacity(view.size())) abort();
    // Every payload byte it vouched for can be read.
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum ^= view[vesk::platform::kFrameHeaderSize + i];
    asm volatile("" : : "r"(sum));
  } else if (length != 0xFFFFFFFF) {
    abort();  // a refusal leaves the length alone
  }
}

void ReadReply(const uint8_t* data, size_t size) {
  vesk::platform::NamedChannel* channel = Channel();
  const size_t copied = size < kChannelSize ? size : kChannelSize;
  std::memset(channel->view(), 0, kChannelSize);
  std::memcpy(channel->view(), data, copied);
  std::string reply;
  if (channel->TakeReply(1000, &reply) == kVeskOk &&
      reply.size() > vesk::platform::FramePayloadCapacity(kChannelSize)) {
    abort();
  }
}

void ServeMessage(const uint8_t* data, size_t size) {
  static vesk::client::GuiDispatcher dispatcher;
  std::vector<uint8_t> view(data, data + size);
  vesk::client::ServeGuiFrame(&dispatcher, view.data(), view.size());
  if (view.size() >= vesk::platform::kFrameHeaderSize) {
    uint32_t reply = 0;
    // The listener always leaves a frame the sender can read.
    if (!vesk::platform::ReadFrameLength(view.data(), view.size(), &reply)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0:
      CheckFrame(data + 1, size - 1);
      break;
    case 1:
      ReadReply(data + 1, size - 1);
      break;
    default:
      ServeMessage(data + 1, size - 1);
      break;
  }
  return 0;
}
