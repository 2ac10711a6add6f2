/*
 * Runs the client's side of a request/answer bridge to a companion program. The channel is named
 * shared memory guarded by a shared mutex, with a call event that announces a request and a return
 * event that announces the answer. Init creates the channel and starts the companion; Send writes
 * one frame under the channel mutex, signals, then waits in slices while watching the stop flag
 * and the companion's readiness object; Exit stops the companion and closes the channel. mu_
 * serialises Init, Exit, Send and companion_pid, while the bridged_ and stop_ atomics let callers
 * fail fast without the lock.
 */
#include "client/app/bridge64.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>

#include "client/volume/app_rules.h"
#include "platform/channel_frame.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/program_control.h"
#include "platform/readiness.h"

namespace vesk::client {
namespace {

using platform::WaitResult;

constexpr char kTag[] = "Bridge64";

// The one process-wide bridge behind the free functions; its destructor runs Exit at static
// teardown.
Bridge64 g_bridge;

}  // namespace

ResultCode Bridge64::Init(bool bridged, const Bridge64Settings& settings) {
  std::lock_guard<std::mutex> lock(mu_);
  // Cleared even when not bridged, so an Init after Exit lets requests through again.
  stop_.store(false, std::memory_order_release);
  // A second Init while already bridged keeps the current channel and settings.
  if (!bridged || bridged_.load(std::memory_order_acquire)) return kVeskOk;
  settings_ = settings;
  ResultCode rc = platform::NamedChannel::Create(platform::Bridge64ChannelNames(),
                                                 platform::kBridge64MappingSize, &channel_);
  if (rc != kVeskOk) {
    platform::DebugOutput(kTag, "cannot create the bridge: 0x%08X", rc);
    return rc;
  }
  bridged_.store(true, std::memory_order_release);
  // The first request starts it again if it does not come up now.
  EnsureReady();
  return kVeskOk;
}

void Bridge64::Exit() {
  // Set before taking mu_, so a Send holding the lock sees it within one slice and returns, which
  // lets Exit get the lock.
  stop_.store(true, std::memory_order_release);
  if (!bridged()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Checked again under the lock, since another Exit may have finished in between.
  if (!bridged()) return;
  StopCompanion();
  // Wakes anybody still waiting for an answer on this channel.
  channel_.return_event().Set();
  channel_.Close();
  bridged_.store(false, std::memory_order_release);
}

bool Bridge64::CompanionReady() const {
  return platform::ReadinessObjectExists(platform::kBridge64ReadyName);
}

bool Bridge64::StartCompanion() {
  // Drops the handle to any earlier companion before starting a new one into the same object.
  companion_.Close();
  ResultCode rc;
  if (settings_.program_folder.empty()) {
    rc = platform::Process::Start(settings_.program_name, settings_.args, /*shown=*/false,
                                  &companion_);
  } else {
    rc = platform::Process::StartFrom(settings_.program_folder, settings_.program_name,
                                      settings_.args, /*shown=*/false, &companion_);
  }
  if (rc != kVeskOk) {
    platform::DebugOutput(kTag, "cannot start %s", settings_.program_name.c_str());
    return false;
  }
  // True only if the readiness object appears within ready_limit_ms, looked for every
  // ready_poll_ms.
  return platform::AwaitReadiness(&companion_, platform::kBridge64ReadyName,
                                  settings_.ready_poll_ms, settings_.ready_limit_ms,
                                  settings_.program_name.c_str());
}

bool Bridge64::EnsureReady() {
  // Readiness is judged only by the named object existing, whichever process holds it.
  if (CompanionReady()) return true;
  if (stop_.load(std::memory_order_acquire)) return false;
  // Started but not (or no longer) ready: no second copy, no waiting.
  if (companion_.is_open() && companion_.IsAlive()) return false;
  return StartCompanion();
}

void Bridge64::StopCompanion() {
  platform::StopProgram(&companion_, platform::kBridge64ExitEventName, platform::kBridge64ReadyName,
                        settings_.stop_poll_ms, settings_.stop_polls,
                        settings_.program_name.c_str());
}

ResultCode Bridge64::Send(const void* request, size_t length, std::string* answer) {
  answer->clear();
  // Checked before locking so a stopping bridge does not queue on mu_, and again after, because
  // Exit may have run while this call waited for the lock.
  if (stop_.load(std::memory_order_acquire) || !bridged()) return kVeskError;
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_.load(std::memory_order_acquire) || !bridged()) return kVeskError;
  if (!EnsureReady()) return kVeskError;
  const size_t mapping_size = channel_.size();
  // A request larger than the mapping's payload capacity is refused before the shared mutex is
  // touched.
  if (length > platform::FramePayloadCapacity(mapping_size)) return kVeskError;

  platform::Clock& clock = platform::GetClock();
  // Take the mutex, in slices so that a stop is seen. A mutex whose owner
  // died is taken over: the frame is written whole below.
  WaitResult taken = WaitResult::kTimeout;
  // Each wait lasts at most liveness_slice_ms (500 by default), and a timeout loops back to look
  // at the stop flag.
  while (taken == WaitResult::kTimeout) {
    if (stop_.load(std::memory_order_acquire)) return kVeskError;
    taken = channel_.mutex().Wait(settings_.liveness_slice_ms);
  }
  if (taken == WaitResult::kFailed) return kVeskError;
  // The hold releases the channel mutex on every return. Release below lets go early, before
  // signalling, so the companion can take the mutex to read.
  platform::MutexHold hold(&channel_.mutex());
  platform::WriteFrame(channel_.view(), mapping_size, request, length);
  // An answer that came after an earlier request gave up may have left the
  // return event set; clear it while the mapping is ours, so that only an
  // answer to this request ends the wait below.
  channel_.return_event().Reset();
  hold.Release();
  // The call event is set only after the mutex is released.
  channel_.call_event().Set();

  // The deadline is in tick milliseconds; with the default settings it lies 60,000 ms ahead.
  const uint64_t until = clock.TickCount64() + settings_.answer_ms;
  for (;;) {
    const uint64_t now = clock.TickCount64();
    if (now >= until) {
      platform::DebugOutput(kTag, "no answer in time");
      return kVeskError;
    }
    const uint32_t slice =
        static_cast<uint32_t>(std::min<uint64_t>(until - now, settings_.liveness_slice_ms));
    const WaitResult r = channel_.return_event().Wait(slice);
    if (r == WaitResult::kSignaled) break;
    if (r == WaitResult::kFailed || stop_.load(std::memory_order_acquire)) return kVeskError;
    // A vanished readiness object ends the wait at once, instead of after the full answer time.
    if (!CompanionReady()) {
      platform::DebugOutput(kTag, "companion gone while waiting for an answer");
      return kVeskError;
    }
  }
  if (stop_.load(std::memory_order_acquire)) return kVeskError;

  // Reading the answer waits up to mutex_after_answer_ms for the channel mutex.
  return channel_.TakeReply(settings_.mutex_after_answer_ms, answer);
}

pid_t Bridge64::companion_pid() {
  std::lock_guard<std::mutex> lock(mu_);
  // -1 when nothing was started or the handle has been closed.
  return companion_.is_open() ? companion_.pid() : -1;
}

ResultCode Bridge64::GetProcessPath(pid_t pid, char16_t* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return kVeskError;
  // Emptied first, so every error return below leaves an empty name.
  buffer[0] = 0;
  uint8_t request[platform::kBridge64RequestSize];
  // The op and the pid are each stored as little-endian 64-bit values at their layout offsets. The
  // pid passes through uint32_t, so -1 is sent as 4294967295 and is not sign-extended.
  platform::StoreLe64(request + platform::kBridge64RequestOpOffset,
                      static_cast<uint64_t>(platform::kBridge64OpProcessName));
  platform::StoreLe64(request + platform::kBridge64RequestPidOffset,
                      static_cast<uint64_t>(static_cast<uint32_t>(pid)));
  std::string answer;
  if (Send(request, sizeof request, &answer) != kVeskOk) return kVeskError;
  const auto* bytes = reinterpret_cast<const uint8_t*>(answer.data());
  // The answer is taken only when its size is exact and it echoes the request's op.
  if (answer.size() != platform::kBridge64AnswerSize ||
      static_cast<int64_t>(platform::LoadLe64(bytes + platform::kBridge64AnswerOpOffset)) !=
          platform::kBridge64OpProcessName) {
    platform::DebugOutput(kTag, "answer refused: %zu bytes", answer.size());
    return kVeskError;
  }
  const uint8_t* name = bytes + platform::kBridge64AnswerNameOffset;
  size_t units = 0;
  // The name is UTF-16 little-endian. This counts units up to the first one whose two bytes are
  // both zero, never past kBridge64NameUnits.
  while (units < platform::kBridge64NameUnits && (name[2 * units] | name[2 * units + 1]) != 0) {
    ++units;
  }
  if (units == platform::kBridge64NameUnits) {
    platform::DebugOutput(kTag, "answer refused: name without its NUL");
    return kVeskError;
  }
  // Truncation keeps room for the NUL: 10 units into a capacity of 4 copies 3 and terminates.
  const size_t copied = std::min(units, capacity - 1);
  for (size_t i = 0; i < copied; ++i) {
    // Low byte first, then the high byte shifted into place.
    buffer[i] = static_cast<char16_t>(name[2 * i] | (name[2 * i + 1] << 8));
  }
  buffer[copied] = 0;
  return kVeskOk;
}

// Always false here, so only the environment variable turns the bridge on.
bool IsWow64() { return false; }

bool Bridge64Requested() {
  const char* value = getenv("VESK_BRIDGE64");
  // Only the exact text "1" counts; "true" or "01" leave the bridge off.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

[[nodiscard]] ResultCode InitBridge64(const Bridge64Settings& settings) {
  // When neither condition holds, Init only clears the stop flag and succeeds.
  return g_bridge.Init(IsWow64() || Bridge64Requested(), settings);
}

void ExitBridge64() { g_bridge.Exit(); }

bool Bridge64Active() { return g_bridge.bridged(); }

[[nodiscard]] ResultCode SendToVesk64Util(const void* request, size_t length, std::string* answer) {
  return g_bridge.Send(request, length, answer);
}

[[nodiscard]] ResultCode GetProcessPathX64(pid_t pid, char16_t* buffer, size_t capacity) {
  return g_bridge.GetProcessPath(pid, buffer, capacity);
}

namespace {

// The rules' name lookup through the companion; empty when it cannot answer.
std::u16string NameFromCompanion(uint32_t id) {
  // A 64-unit buffer, so names are cut to 63 units plus the NUL; any error gives an empty string.
  char16_t name[64] = {};
  if (GetProcessPathX64(static_cast<pid_t>(id), name, std::size(name)) != kVeskOk) return {};
  return std::u16string(name);
}

}  // namespace

bool Bridge64Module::Start() {
  if (InitBridge64() != kVeskOk) return false;
  // The name source is installed only when the bridge is really on; start-up still succeeds when
  // it is off.
  if (Bridge64Active()) SetProcessNameSource(&NameFromCompanion);
  return true;
}

void Bridge64Module::Stop() {
  // The source is removed before the bridge stops, so lookups no longer reach a closing bridge.
  SetProcessNameSource(nullptr);
  ExitBridge64();
}

}  // namespace vesk::client
