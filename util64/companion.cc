#include "util64/companion.h"

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "platform/bridge64_layout.h"
#include "platform/channel_frame.h"
#include "platform/debug_log.h"
#include "platform/named_channel.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/readiness.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace vesk::util64 {
namespace {

using platform::WaitResult;

constexpr char kTag[] = "Vesk64Util";
// Between two tries to open the client's channel.
constexpr uint32_t kOpenRetryMs = 200;

// The executable name of `pid` as NUL-terminated UTF-16 little-endian bytes,
// at most 63 units; all zero when the process cannot be asked.
std::array<uint8_t, platform::kBridge64NameUnits * 2> NameBytes(pid_t pid) {
  std::array<uint8_t, platform::kBridge64NameUnits * 2> bytes{};
  std::string name;
  if (platform::ExecutableBaseName(pid, &name) != kVeskOk) return bytes;
  std::u16string wide = platform::Utf8ToUtf16(name);
  size_t units = std::min(wide.size(), platform::kBridge64NameUnits - 1);
  // Never end on the first half of a surrogate pair.
  if (units > 0 && units < wide.size() && wide[units - 1] >= 0xD800 && wide[units - 1] <= 0xDBFF) {
    --units;
  }
  for (size_t i = 0; i < units; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(wide[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(wide[i] >> 8);
  }
  return bytes;
}

// Opens the client's channel, trying again until it exists; false when the
// exit event is set first.
bool OpenChannel(platform::NamedEvent* exit_event, platform::NamedChannel* channel) {
  for (;;) {
    if (platform::NamedChannel::Open(platform::Bridge64ChannelNames(),
                                     platform::kBridge64MappingSize, channel) == kVeskOk) {
      return true;
    }
    platform::DebugOutput(kTag, "OpenEventA(cCallEventName3264)");
    if (exit_event->Wait(kOpenRetryMs) == WaitResult::kSignaled) return false;
  }
}

// Serves requests until the exit event is set.
void Serve(platform::NamedEvent* exit_event, platform::NamedChannel* channel) {
  platform::DebugOutput(kTag, "Vesk64UtilThread IN");
  platform::Waitable* const wake[] = {exit_event, &channel->call_event()};
  for (;;) {
    // The exit event comes first: when both are set, the companion ends.
    if (platform::WaitForAny(wake, platform::kWaitInfinite).index == 0) break;
    // The mutex is waited for beside the exit event, so that a client that
    // never lets go of it cannot keep the companion from ending.
    platform::Waitable* const take[] = {exit_event, &channel->mutex()};
    const platform::WaitAnyResult taken = platform::WaitForAny(take, platform::kWaitInfinite);
    if (taken.index == 0) break;
    if (taken.result == WaitResult::kFailed) continue;
    // An abandoned mutex is ours now; the frame is checked before use anyway.
    try {
      AnswerBridgeRequest(channel->view(), channel->size());
    } catch (...) {
      platform::DebugOutput(kTag, "except!!!/n");
    }
    channel->mutex().Release();
    channel->return_event().Set();
  }
  // A client waiting for an answer wakes and finds none.
  channel->return_event().Set();
  platform::DebugOutput(kTag, "Vesk64UtilThread OUT");
}

}  // namespace

void AnswerBridgeRequest(uint8_t* view, size_t size) {
  uint32_t length = 0;
  if (!platform::ReadFrameLength(view, size, &length) || length != platform::kBridge64RequestSize) {
    platform::WriteFrameLength(view, size, 0);
    return;
  }
  const uint8_t* request = view + platform::kFrameHeaderSize;
  const int64_t op =
      static_cast<int64_t>(platform::LoadLe64(request + platform::kBridge64RequestOpOffset));
  if (op != platform::kBridge64OpProcessName ||
      platform::FramePayloadCapacity(size) < platform::kBridge64AnswerSize) {
    platform::WriteFrameLength(view, size, 0);
    return;
  }
  const uint32_t pid32 =
      static_cast<uint32_t>(platform::LoadLe64(request + platform::kBridge64RequestPidOffset));
  const auto name = NameBytes(static_cast<pid_t>(pid32));
  uint8_t* answer = view + platform::kFrameHeaderSize;
  platform::StoreLe64(answer + platform::kBridge64AnswerOpOffset,
                      static_cast<uint64_t>(platform::kBridge64OpProcessName));
  std::memcpy(answer + platform::kBridge64AnswerNameOffset, name.data(), name.size());
  platform::WriteFrameLength(view, size, platform::kBridge64AnswerSize);
}

int RunCompanion() {
  platform::ReadinessObject ready;
  if (platform::ReadinessObject::Acquire(platform::kBridge64ReadyName, &ready) != kVeskOk) {
    // Another instance serves, or the object may not be taken.
    platform::DebugOutput(kTag, "CreateMutexA(cVesk64UtilReadyMutex)");
    return 0;
  }
  platform::DebugOutput(kTag, "cVesk64UtilReadyMutex created.");
  platform::NamedEvent exit_event;
  if (platform::NamedEvent::Create(platform::kBridge64ExitEventName, platform::EventReset::kAuto,
                                   false, &exit_event) != kVeskOk) {
    platform::DebugOutput(kTag, "cannot create the exit event");
    return 0;
  }
  platform::NamedChannel channel;
  if (OpenChannel(&exit_event, &channel)) {
    Serve(&exit_event, &channel);
  }
  platform::DebugOutput(kTag, "Vesk64UtilUninit IN");
  // Letting go of the readiness object tells the client that the companion
  // has ended.
  ready.Release();
  channel.Close();
  exit_event.Close();
  platform::DebugOutput(kTag, "Vesk64UtilUninit OUT");
  return 0;
}

}  // namespace vesk::util64
