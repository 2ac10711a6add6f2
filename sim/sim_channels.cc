/*
 * Plays the GUI side of the shared-memory channels: each channel is a mapping with a mutex, a call
 * event and a return event. Open waits until every channel exists. StartServing runs one thread
 * for each of control1, data1 and data3; each waits on the call event, copies the request under
 * the mutex, records it in the model, then writes the reply chosen by the script's rule. Push goes
 * the other way on control2 and data2: it writes a frame, sets the call event and waits in slices
 * for the return event before reading the client's reply. stop_ ends the serving loops and any
 * push in progress.
 */
#include "sim/sim_channels.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/channel_frame.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/gui_channel_names.h"

namespace vesk::sim {

using platform::WaitResult;

namespace {

constexpr char kTag[] = "sim";
constexpr uint32_t kOpenPollMs = 20;
// Slice for serving and push waits: stop_ is noticed within 100 ms.
constexpr uint32_t kServeSliceMs = 100;
// How long a late reply, or a push reading its answer, waits for the mutex before giving up.
constexpr uint32_t kMutexAfterReplyMs = 3000;

// Length digits that claim one byte more than the mapping can hold.
void WriteOversizeHeader(unsigned char* view, size_t mapping_size) {
  // The length is zero-padded to the header width. With an 8-byte header and a 4096-byte mapping,
  // the header reads 00004089.
  const std::string digits = std::to_string(mapping_size - platform::kFrameHeaderSize + 1);
  std::string header(platform::kFrameHeaderSize - digits.size(), '0');
  header += digits;
  std::memcpy(view, header.data(), header.size());
}

}  // namespace

// Channels are opened in order, each retried every kOpenPollMs until it opens or give_up returns
// true.
bool SimChannels::Open(const std::function<bool()>& give_up) {
  for (int i = 0; i < kChannelCount; ++i) {
    const platform::GuiChannelDef& def = platform::kGuiChannels[i];
    while (platform::NamedChannel::Open(platform::GuiChannelNames(def), def.mapping_size,
                                        &slots_[i].objects) != kVeskOk) {
      if (give_up()) return false;
      platform::GetClock().SleepMs(kOpenPollMs);
    }
  }
  return true;
}

void SimChannels::StartServing() {
  for (Channel channel : {Channel::kControl1, Channel::kData1, Channel::kData3}) {
    Slot& slot = slots_[static_cast<int>(channel)];
    // Only a channel that opened gets a thread; Stop joins only the joinable ones.
    if (slot.objects.is_open()) slot.server = std::thread(&SimChannels::Serve, this, channel);
  }
}

// Serving threads see stop_ within kServeSliceMs. A Push in progress sees it at its next slice.
void SimChannels::Stop() {
  stop_.store(true);
  for (Slot& slot : slots_) {
    if (slot.server.joinable()) slot.server.join();
  }
}

void SimChannels::Serve(Channel channel) {
  Slot* slot = &slots_[static_cast<int>(channel)];
  while (!stop_.load()) {
    const WaitResult r = slot->objects.call_event().Wait(kServeSliceMs);
    // A failed wait ends this channel's serving for good.
    if (r == WaitResult::kFailed) return;
    if (r == WaitResult::kSignaled) ServeOne(channel, slot);
  }
}

void SimChannels::ServeOne(Channel channel, Slot* slot) {
  platform::NamedChannel& objects = slot->objects;
  const size_t mapping_size = objects.size();
  if (objects.mutex().Wait(platform::kWaitInfinite) == WaitResult::kFailed) return;
  const ReplyRule rule = script_->Rule(channel);
  // Kills the whole process with the mutex still held. pause keeps this thread from going on
  // should the signal arrive late.
  if (rule.die_holding) {
    platform::DebugOutput(kTag, "dying while holding the %s mutex", ChannelName(channel));
    kill(getpid(), SIGKILL);
    pause();
  }
  uint32_t length = 0;
  // A frame whose length the mapping cannot hold gets no reply at all.
  if (!platform::ReadFrameLength(objects.view(), mapping_size, &length)) {
    objects.mutex().Release();
    platform::DebugOutput(kTag, "request frame refused on %s", ChannelName(channel));
    return;
  }
  const unsigned char* payload = objects.view() + platform::kFrameHeaderSize;
  std::string& request = slot->request;
  // Copied, so the mutex is released before the model and any delay run.
  request.assign(reinterpret_cast<const char*>(payload), length);
  objects.mutex().Release();

  model_->Record(channel, reinterpret_cast<const uint8_t*>(request.data()), request.size());
  // Counts every request, including those never answered, so rule.every counts requests, not
  // replies.
  const uint64_t number = ++slot->served;
  // Recorded but never answered.
  if (rule.kind == ReplyKind::kNever) return;
  std::string reply;
  switch (rule.kind) {
    case ReplyKind::kStatus: {
      std::optional<std::string> answer = model_->Answer(channel, request);
      if (!answer) return;  // the server never answered: neither does this program
      reply = std::move(*answer);
      break;
    }
    case ReplyKind::kEcho:
      reply = request;
      break;
    default:
      break;
  }
  // With every 3, the 3rd, 6th, 9th and later multiples are delayed.
  const bool delayed = rule.delay_ms != 0 && number % rule.every == 0;
  if (delayed) platform::GetClock().SleepMs(rule.delay_ms);

  // If the mutex is not taken in time, the reply is dropped.
  if (objects.mutex().Wait(kMutexAfterReplyMs) != WaitResult::kSignaled) return;
  // A client that gave up on this request may have put its next one in the
  // mapping meanwhile: answering now would overwrite that request with an
  // answer to another. The late answer is dropped instead.
  uint32_t now_length = 0;
  if (!platform::ReadFrameLength(objects.view(), mapping_size, &now_length) ||
      now_length != request.size() ||
      std::memcmp(objects.view() + platform::kFrameHeaderSize, request.data(), request.size()) !=
          0) {
    objects.mutex().Release();
    platform::DebugOutput(kTag, "late answer on %s dropped: the client moved on",
                          ChannelName(channel));
    return;
  }
  if (rule.kind == ReplyKind::kOversize) {
    // The header claims more bytes than the mapping holds, and no reply body is written.
    WriteOversizeHeader(objects.view(), mapping_size);
  } else {
    platform::WriteFrame(objects.view(), mapping_size, reply.data(), reply.size());
  }
  // Set while holding the mutex, so that a client that clears the event
  // under the mutex before its next request never sees this signal then.
  objects.return_event().Set();
  objects.mutex().Release();
  // Counts delayed replies that actually reached the mapping.
  if (delayed) slot->late_written.fetch_add(1);
}

ResultCode SimChannels::Push(Channel channel, const std::string& payload, uint32_t timeout_ms,
                             std::string* reply, bool claim_oversize) {
  // Only the two channels the GUI side writes to can be pushed on.
  if (channel != Channel::kControl2 && channel != Channel::kData2) return kVeskError;
  Slot& slot = slots_[static_cast<int>(channel)];
  // One push at a time per channel, so replies cannot cross.
  std::lock_guard<std::mutex> lock(slot.push_mu);
  platform::NamedChannel& objects = slot.objects;
  if (!objects.is_open()) return kVeskError;
  const size_t mapping_size = objects.size();
  const WaitResult taken = objects.mutex().Wait(timeout_ms);
  if (taken == WaitResult::kTimeout || taken == WaitResult::kFailed) return kVeskError;
  if (claim_oversize) {
    WriteOversizeHeader(objects.view(), mapping_size);
  } else if (!platform::WriteFrame(objects.view(), mapping_size, payload.data(), payload.size())) {
    objects.mutex().Release();
    return kVeskError;
  }
  // Reset under the mutex before the call event is set, so a leftover signal is not taken as this
  // push's reply.
  objects.return_event().Reset();
  objects.mutex().Release();
  objects.call_event().Set();
  // Waited for in slices, so that a program that is ending is not held up
  // by a client that never answers.
  for (uint32_t waited = 0;; waited += kServeSliceMs) {
    // With a 250 ms timeout the waits are 100, 100 and 50 ms; at 300 the push fails.
    if (stop_.load() || waited >= timeout_ms) return kVeskError;
    const WaitResult r = objects.return_event().Wait(std::min(kServeSliceMs, timeout_ms - waited));
    if (r == WaitResult::kSignaled) break;
    if (r == WaitResult::kFailed) return kVeskError;
  }
  if (objects.mutex().Wait(kMutexAfterReplyMs) != WaitResult::kSignaled) return kVeskError;
  uint32_t length = 0;
  // A reply whose length the mapping cannot hold fails the push and leaves reply unchanged.
  const bool ok = platform::ReadFrameLength(objects.view(), mapping_size, &length);
  if (ok) {
    reply->assign(reinterpret_cast<const char*>(objects.view()) + platform::kFrameHeaderSize,
                  length);
  }
  objects.mutex().Release();
  return ok ? kVeskOk : kVeskError;
}

}  // namespace vesk::sim
