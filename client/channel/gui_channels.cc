#include "client/channel/gui_channels.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/channel_frame.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/gui_channel_names.h"
#include "platform/seed_capture.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {

using platform::GuiChannelId;
using platform::WaitResult;

namespace {

constexpr char kTag[] = "GuiChannel";

// The send channels by SendToGui number; the receive channels in listener order.
constexpr GuiChannelId kSendIds[3] = {GuiChannelId::kControl1, GuiChannelId::kData1,
                                      GuiChannelId::kData3};
constexpr GuiChannelId kReceiveIds[2] = {GuiChannelId::kControl2, GuiChannelId::kData2};

// Where `id` sits in `ids`, or -1.
template <size_t N>
constexpr int SlotOf(const GuiChannelId (&ids)[N], GuiChannelId id) {
  for (size_t i = 0; i < N; ++i) {
    if (ids[i] == id) return static_cast<int>(i);
  }
  return -1;
}

// Every channel of the shared table has its slot here: one the client sends
// on among kSendIds, one it receives on among kReceiveIds.
constexpr bool EveryChannelHasItsSlot() {
  for (const platform::GuiChannelDef& def : platform::kGuiChannels) {
    const int slot = def.client_sends ? SlotOf(kSendIds, def.id) : SlotOf(kReceiveIds, def.id);
    if (slot < 0) return false;
  }
  return true;
}
static_assert(EveryChannelHasItsSlot(), "kSendIds and kReceiveIds must cover kGuiChannels");

std::mutex g_installed_mu;
std::shared_ptr<GuiChannels> g_installed;  // guarded by g_installed_mu

}  // namespace

void GuiChannels::ChannelLock::lock() {
  std::unique_lock<std::mutex> guard(mu_);
  cv_.wait(guard, [this] { return !held_; });
  held_ = true;
}

bool GuiChannels::ChannelLock::try_lock_for(uint32_t ms) {
  std::unique_lock<std::mutex> guard(mu_);
  if (!cv_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void GuiChannels::ChannelLock::unlock() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

GuiChannels::GuiChannels(GuiProgramControl* program, GuiDispatcher* dispatcher,
                         const GuiChannelTimeouts& timeouts)
    : program_(program), dispatcher_(dispatcher), timeouts_(timeouts) {
  for (int i = 0; i < 3; ++i) send_[i].reply_ms = timeouts_.reply_ms[i];
}

GuiChannels::~GuiChannels() { Exit(); }

ResultCode GuiChannels::Init() {
  std::lock_guard<std::mutex> lock(init_mu_);
  if (started_) return kVeskOk;
  // The channels are made only once the program is ready, so that it opens
  // them after taking its readiness mutex. A program that does not come up
  // is started again by the first send.
  program_->Start();
  exit_.store(false, std::memory_order_release);
  ResultCode result = kVeskOk;
  for (const platform::GuiChannelDef& def : platform::kGuiChannels) {
    const platform::NamedChannelNames names = platform::GuiChannelNames(def);
    ResultCode rc;
    if (def.client_sends) {
      SendChannel& ch = send_[SlotOf(kSendIds, def.id)];
      std::lock_guard<ChannelLock> channel_lock(ch.lock);
      rc = platform::NamedChannel::Create(names, def.mapping_size, &ch.objects);
      ch.closed = rc != kVeskOk;
    } else {
      rc = platform::NamedChannel::Create(names, def.mapping_size,
                                          &receive_[SlotOf(kReceiveIds, def.id)].objects);
    }
    if (rc != kVeskOk) {
      platform::DebugOutput(kTag, "cannot create channel %s: 0x%08X", def.suffix, rc);
      result = rc;
    }
  }
  for (ReceiveChannel& ch : receive_) {
    if (ch.objects.is_open()) ch.listener = std::thread(&GuiChannels::Listen, this, &ch);
  }
  started_ = true;
  return result;
}

void GuiChannels::Exit() {
  std::lock_guard<std::mutex> lock(init_mu_);
  if (!started_) return;
  // From here on no restart happens; senders and listeners see the flag at
  // their next look (a sender looks at least every liveness slice).
  exit_.store(true, std::memory_order_release);
  program_->Stop();
  for (ReceiveChannel& ch : receive_) {
    if (ch.objects.is_open()) ch.objects.call_event().Set();
  }
  for (ReceiveChannel& ch : receive_) {
    if (ch.listener.joinable()) ch.listener.join();
    ch.objects.Close();
  }
  // A running send holds the channel's lock; it fails within a slice and
  // lets go, and every later sender finds the channel closed.
  for (SendChannel& ch : send_) {
    std::lock_guard<ChannelLock> channel_lock(ch.lock);
    ch.objects.Close();
    ch.closed = true;
  }
  started_ = false;
}

uint32_t GuiChannels::Remaining(uint64_t deadline_ms, uint32_t cap) const {
  if (deadline_ms == 0) return cap;
  const uint64_t now = platform::GetClock().TickCount64();
  if (now >= deadline_ms) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(deadline_ms - now, cap));
}

ResultCode GuiChannels::Send(const void* request, size_t length, std::string* reply, int channel,
                             uint32_t budget_ms) {
  reply->clear();
  if (channel < 0 || channel > 2) return kVeskError;
  if (exiting()) return kVeskError;
  if (!program_->IsReady()) {
    // The message is not sent; the caller's own retry rules apply. A send
    // with a budget (a driver-request thread) leaves the restart, which waits
    // for the program to come up, to the next sender without one.
    if (!exiting() && budget_ms == 0) {
      program_->Start();
      platform::GetClock().SleepMs(timeouts_.restart_pause_ms);
    }
    return kVeskError;
  }
  SendChannel& ch = send_[channel];
  const uint64_t deadline =
      budget_ms == 0 ? 0 : platform::GetClock().TickCount64() + std::max<uint32_t>(budget_ms, 1);
  std::unique_lock<ChannelLock> lock;
  if (budget_ms == 0) {
    lock = std::unique_lock<ChannelLock>(ch.lock);
  } else if (ch.lock.try_lock_for(budget_ms)) {
    lock = std::unique_lock<ChannelLock>(ch.lock, std::adopt_lock);
  } else {
    platform::DebugOutput(kTag, "channel %d busy; send given up", channel);
    return kVeskError;
  }
  if (ch.closed || exiting()) return kVeskError;
  return SendLocked(&ch, request, length, reply, deadline);
}

ResultCode GuiChannels::SendLocked(SendChannel* ch, const void* request, size_t length,
                                   std::string* reply, uint64_t deadline) {
  platform::NamedChannel& objects = ch->objects;
  const size_t mapping_size = objects.size();
  if (length > platform::FramePayloadCapacity(mapping_size)) {
    platform::DebugOutput(kTag, "request of %zu bytes does not fit the channel", length);
    return kVeskError;
  }

  // Take the mutex. Without a budget there is no limit, but the wait is cut
  // into slices so that shutdown is seen. A mutex whose owner died is taken
  // over: whatever half-frame it left is overwritten whole below.
  WaitResult taken = WaitResult::kTimeout;
  while (taken == WaitResult::kTimeout) {
    if (exiting()) return kVeskError;
    const uint32_t slice = Remaining(deadline, timeouts_.liveness_slice_ms);
    if (slice == 0) return kVeskError;
    taken = objects.mutex().Wait(slice);
  }
  if (taken == WaitResult::kFailed) return kVeskError;
  platform::MutexHold hold(&objects.mutex());
  if (taken == WaitResult::kAbandoned) {
    platform::DebugOutput(kTag, "channel mutex abandoned by a dead owner; taken over");
  }

  platform::WriteFrame(objects.view(), mapping_size, request, length);
  // A reply that came after an earlier sender gave up may have left the
  // return event set; clear it while the mapping is ours, so that only a
  // reply to this request can end the wait below.
  objects.return_event().Reset();
  hold.Release();
  objects.call_event().Set();

  // Wait for the reply, looking every slice whether the program is still
  // there and whether the client is ending.
  const uint64_t reply_deadline = platform::GetClock().TickCount64() + ch->reply_ms;
  const uint64_t until =
      deadline == 0 ? reply_deadline : std::min<uint64_t>(deadline, reply_deadline);
  for (;;) {
    const uint32_t slice = Remaining(until, timeouts_.liveness_slice_ms);
    if (slice == 0) {
      platform::DebugOutput(kTag, "no reply in time");
      return kVeskError;
    }
    const WaitResult r = objects.return_event().Wait(slice);
    if (r == WaitResult::kSignaled) break;
    if (r == WaitResult::kFailed || exiting()) return kVeskError;
    if (!program_->IsReady()) {
      platform::DebugOutput(kTag, "GUI program gone while waiting for a reply");
      return kVeskError;
    }
  }
  if (exiting()) return kVeskError;

  const uint32_t mutex_wait = Remaining(deadline, timeouts_.mutex_after_reply_ms);
  if (mutex_wait == 0) return kVeskError;
  return objects.TakeReply(mutex_wait, reply);
}

void GuiChannels::Listen(ReceiveChannel* ch) {
  platform::NamedChannel& objects = ch->objects;
  const size_t mapping_size = objects.size();
  for (;;) {
    const WaitResult called = objects.call_event().Wait(platform::kWaitInfinite);
    if (exiting()) return;
    if (called == WaitResult::kFailed) {
      platform::DebugOutput(kTag, "listener: call event unusable; listener ends");
      return;
    }
    WaitResult taken = WaitResult::kTimeout;
    while (taken == WaitResult::kTimeout) {
      if (exiting()) return;
      taken = objects.mutex().Wait(timeouts_.liveness_slice_ms);
    }
    if (taken == WaitResult::kFailed) return;
    platform::MutexHold hold(&objects.mutex());
    if (taken == WaitResult::kAbandoned) {
      // The GUI program died while writing: there is nobody to answer and
      // the frame may be half-written.
      platform::DebugOutput(kTag, "listener: channel mutex abandoned; message dropped");
      continue;
    }
    ServeGuiFrame(dispatcher_, objects.view(), mapping_size);
    // Set while the mapping is still ours: a sender that gave up and sends
    // again clears the event under the mutex, so this late signal can never
    // be taken for the reply to its next message.
    objects.return_event().Set();
  }
}

namespace {

// The frame as the channel-frame target reads it (selector 2: the
// listener's read) and the message as the GUI-message target does, one kind
// per message code.
void CaptureGuiSeeds(const uint8_t* view, uint32_t length) {
  const uint8_t* message = view + platform::kFrameHeaderSize;
  VeskCmdCode code = CMD_Status;
  (void)ReadCmdCode(message, length, &code);
  const std::string kind = std::to_string(static_cast<int>(code));
  platform::CaptureSeed("channel_frame", "listener-" + kind, std::string_view("\x02", 1), view,
                        platform::kFrameHeaderSize + length);
  platform::CaptureSeed("gui_message", kind, {}, message, length);
}

}  // namespace

void ServeGuiFrame(GuiDispatcher* dispatcher, uint8_t* view, size_t mapping_size) {
  uint32_t length = 0;
  if (!platform::ReadFrameLength(view, mapping_size, &length)) {
    // Answered like a message without content, so the sender is not left
    // waiting for its time-out.
    platform::DebugOutput(kTag, "listener: frame refused: bad length");
    length = 0;
  }
  platform::DebugOutput(kTag, "CmdLen=%u", length);
  if (platform::SeedCaptureOn() && mapping_size >= platform::kFrameHeaderSize) {
    CaptureGuiSeeds(view, length);
  }
  uint32_t reply_length = 0;
  if (mapping_size < platform::kFrameHeaderSize ||
      dispatcher->Dispatch(view + platform::kFrameHeaderSize, length,
                           platform::FramePayloadCapacity(mapping_size),
                           &reply_length) != kVeskOk) {
    reply_length = 0;  // answered without content
  }
  platform::WriteFrameLength(view, mapping_size, reply_length);
}

void InstallGuiChannels(std::shared_ptr<GuiChannels> channels) {
  std::lock_guard<std::mutex> lock(g_installed_mu);
  g_installed = std::move(channels);
}

std::shared_ptr<GuiChannels> InstalledGuiChannels() {
  std::lock_guard<std::mutex> lock(g_installed_mu);
  return g_installed;
}

[[nodiscard]] ResultCode SendToGui(const void* request, size_t length, std::string* reply,
                                   int channel) {
  std::shared_ptr<GuiChannels> channels = InstalledGuiChannels();
  if (!channels) return kVeskError;
  return channels->Send(request, length, reply, channel);
}

[[nodiscard]] ResultCode SendToGuiWithin(const void* request, size_t length, std::string* reply,
                                         int channel, uint32_t budget_ms) {
  std::shared_ptr<GuiChannels> channels = InstalledGuiChannels();
  if (!channels) return kVeskError;
  return channels->Send(request, length, reply, channel, budget_ms);
}

uint32_t DriverThreadSendBudgetMs() {
  std::shared_ptr<GuiChannels> channels = InstalledGuiChannels();
  return channels ? channels->timeouts().driver_thread_budget_ms
                  : GuiChannelTimeouts().driver_thread_budget_ms;
}

}  // namespace vesk::client
