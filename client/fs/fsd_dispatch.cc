#include "client/fs/fsd_dispatch.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "client/fs/fsd_codes.h"
#include "client/volume/drive_index.h"
#include "client/volume/request_gate.h"
#include "client/volume/volume_table.h"
#include "core/vesk_core.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "platform/seed_capture.h"

namespace vesk::client {
namespace {

// A 24-byte failure reply; nothing and a word of 0 when 24 bytes do not fit.
// `tag` is none when the request is too short to hold one.
void FailReply(uint8_t* reply, size_t reply_capacity, const int* tag, uint32_t* reply_size) {
  if (reply == nullptr || reply_capacity < kFsdHeaderSize) {
    *reply_size = 0;
    return;
  }
  FsdReplyView view(reply, reply_capacity);
  if (tag != nullptr) view.Put<uint8_t>(kFsdTagOffset, static_cast<uint8_t>(*tag));
  view.Put<uint32_t>(kFsdReplySizeOffset, kFsdHeaderSize);
  view.Put<uint32_t>(kFsdReplyStatusOffset, kNtUnsuccessful);
  *reply_size = kFsdHeaderSize;
}

// A failed data reply: no data.
void FailDataReply(uint32_t* reply_size) { *reply_size = 0; }

}  // namespace

DriverRequestDispatcher::DriverRequestDispatcher(FsHooks hooks,
                                                 UnservedDriveReleaser::ReleaseFn release)
    : hooks_(std::move(hooks)), releaser_(std::move(release)) {}

int DriverRequestDispatcher::DispatchDriverRequest(uint32_t code, const uint8_t* request,
                                                   size_t request_length, uint8_t* reply,
                                                   size_t reply_capacity, uint32_t* reply_size) {
  if (platform::SeedCaptureOn() && request != nullptr && code <= 0xFF) {
    // The driver-request target's input: code, reply capacity (two bytes,
    // little-endian), the request.
    const size_t capacity = std::min<size_t>(reply_capacity, 0xFFFF);
    const char prefix[3] = {static_cast<char>(code), static_cast<char>(capacity & 0xFF),
                            static_cast<char>(capacity >> 8)};
    platform::CaptureSeed("driver_request", std::to_string(code), std::string_view(prefix, 3),
                          request, request_length);
  }
  const FsdCodeRow* row = FindFsdCode(code);
  if (row == nullptr || reply_size == nullptr) return 1;
  const bool data_reply = row->reply_size == kFsdDataReply;
  if (request == nullptr || request_length < kFsdHeaderSize) {
    data_reply ? FailDataReply(reply_size) : FailReply(reply, reply_capacity, nullptr, reply_size);
    return 1;
  }
  const FsdRequestView in(request, request_length);
  const int tag = in.Get<uint8_t>(kFsdTagOffset);
  auto fail = [&] {
    data_reply ? FailDataReply(reply_size) : FailReply(reply, reply_capacity, &tag, reply_size);
    return 1;
  };
  const uint32_t drive_word = in.Get<uint32_t>(kFsdDriveOffset);
  if (!IsDriveIndex(drive_word) || request_length < row->min_request) return fail();
  if (!data_reply && reply_capacity < std::max<size_t>(row->reply_size, kFsdHeaderSize)) {
    return fail();
  }
  if (reply == nullptr) return fail();
  const int32_t drive = static_cast<int32_t>(drive_word);
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return fail();

  // Held until the reply is complete, so an unmount waits for this request.
  GatePass pass(context->gate);
  if (!pass.admitted() || context->GroupID.load(std::memory_order_acquire) == 0) {
    // A letter without a published volume: let the driver drop it, later and
    // elsewhere. A volume that is being unmounted is still published and
    // needs no release of ours.
    if (context->GroupID.load(std::memory_order_acquire) == 0) releaser_.Post(drive);
    return fail();
  }
  if (row->changes_volume && context->remount.load() != 0) return fail();

  FsdCall call{code, drive, context, hooks_, in, FsdReplyView(reply, reply_capacity)};
  bool ran = true;
  bool bad_input = false;
  const uint64_t faults_before = platform::ContainedFaults();
  try {
    // A fault is caught here, inside the gate pass, so that the pass is
    // still let go and an unmount does not wait for it for ever.
    ran = platform::ContainFaults([&] { row->handler(call); });
  } catch (const FsdBadInput&) {
    bad_input = true;
  } catch (...) {
    // The reply and its word are complete before the guard writes the dump.
    fail();
    throw;
  }
  // A fault inside a VeskCore export ended that export (its own region),
  // and the handler saw only a failure: the drive is suspect all the same.
  if (!ran || platform::ContainedFaults() != faults_before) {
    // What the handler was changing may be half done on the containers:
    // the drive's next mount checks them.
    platform::DebugOutput("fsd", "%c: request %u faulted; the drive is checked at its next mount",
                          DriveLetter(drive), code);
    veskDistrustSlot(static_cast<uint32_t>(drive));
    return fail();
  }
  if (bad_input) return fail();
  if (data_reply) {
    *reply_size = call.data_length;
    return 1;
  }
  call.reply.Put<uint8_t>(kFsdTagOffset, static_cast<uint8_t>(tag));
  call.reply.Put<uint32_t>(kFsdReplySizeOffset, row->reply_size);
  call.reply.Put<uint32_t>(kFsdReplyStatusOffset, call.status);
  *reply_size = row->reply_size;
  return 1;
}

DriverRequestCallback DriverRequestDispatcher::Callback() {
  return [this](uint32_t code, const uint8_t* request, size_t request_length, uint8_t* reply,
                size_t reply_capacity, uint32_t* reply_size) {
    return platform::GuardedCall(1, [&] {
      return DispatchDriverRequest(code, request, request_length, reply, reply_capacity,
                                   reply_size);
    });
  };
}

}  // namespace vesk::client
