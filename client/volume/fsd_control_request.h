// Control requests: the orders the client gives the file-system driver of its
// own accord (mount a volume on a letter, release a letter, and the two
// start-up flag words). Each is one little-endian record sent through the
// driver channel, answered with one 32-bit word.
#ifndef VESK_CLIENT_VOLUME_FSD_CONTROL_REQUEST_H_
#define VESK_CLIENT_VOLUME_FSD_CONTROL_REQUEST_H_

#include <cstddef>
#include <cstdint>

#include "client/volume/driver_channel.h"
#include "platform/fsd_records.h"

namespace vesk::client {

using platform::FsdControlRequest;
using platform::FsdFlagsRequest;
using platform::FsdMountRequest;
using platform::FsdReleaseRequest;
using platform::kFsdCommandClientFlags;
using platform::kFsdCommandDriverFlags;
using platform::kFsdCommandMount;
using platform::kFsdCommandRelease;
using platform::kFsdSectorSize;
using platform::kFsdSignature;

// The volume size is the block count times the block size, both taken as
// signed 32-bit numbers and multiplied in 64 bits.
FsdMountRequest MakeMountRequest(int32_t block_count, int32_t block_size, uint32_t drive_index);
FsdReleaseRequest MakeReleaseRequest(uint32_t drive_index, bool force);
FsdFlagsRequest MakeFlagsRequest(uint32_t command, uint32_t flags);

// The driver's answer to one control request. `delivered` is true only when
// the request was delivered and the full 4-byte answer came back; a short or
// missing answer counts as a failed request and `word` is then 0.
struct FsdAnswer {
  bool delivered;
  uint32_t word;
};

// Sends one control request of `length` bytes and waits for the answer.
FsdAnswer SendFsdControlRequest(DriverChannel& channel, const void* request, size_t length);

enum class MountOutcome {
  kFailed,        // not delivered or not answered in full
  kMounted,       // answer 0, and any answer other than 1
  kStillMounted,  // answer 1: the letter is still mounted from an earlier volume
};
enum class ReleaseOutcome {
  kFailed,    // not delivered or not answered in full
  kReleased,  // answer 0
  kRefused,   // any other answer: the volume is busy
};
MountOutcome InterpretMountAnswer(const FsdAnswer& answer);
ReleaseOutcome InterpretReleaseAnswer(const FsdAnswer& answer);

MountOutcome SendMountRequest(DriverChannel& channel, int32_t block_count, int32_t block_size,
                              uint32_t drive_index);
ReleaseOutcome SendReleaseRequest(DriverChannel& channel, uint32_t drive_index, bool force);

// Driver flag word bits. Start-up sets bit 0; what it means is the driver's.
inline constexpr uint32_t kDriverFlagStarted = 0x1;

// Send the driver-flags and client-flags words. True when delivered and
// answered; the answer itself means nothing to the client.
bool SetFsdFlags(DriverChannel& channel, uint32_t flags);
bool SetFsdClientFlags(DriverChannel& channel, uint32_t flags);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_FSD_CONTROL_REQUEST_H_
