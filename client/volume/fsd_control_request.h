// Control requests: the orders the client gives the file-system driver of its
// own accord (mount a volume on a letter, release a letter, and the two
// start-up flag words). Each is one little-endian record sent through the
// driver channel, answered with one 32-bit word.
#ifndef VESK_CLIENT_VOLUME_FSD_CONTROL_REQUEST_H_
#define VESK_CLIENT_VOLUME_FSD_CONTROL_REQUEST_H_

#include <bit>
#include <cstddef>
#include <cstdint>

#include "client/fs/driver_channel.h"

namespace vesk::client {

static_assert(std::endian::native == std::endian::little,
              "control requests are sent in host order, which must be little-endian");

inline constexpr uint32_t kFsdSignature = 0x52575257;  // the bytes read "WRWR"
inline constexpr uint32_t kFsdCommandMount = 0x52570001;
inline constexpr uint32_t kFsdCommandRelease = 0x52570002;
inline constexpr uint32_t kFsdCommandDriverFlags = 0x52570008;
inline constexpr uint32_t kFsdCommandClientFlags = 0x52570009;
inline constexpr uint32_t kFsdSectorSize = 512;

// The two words every form of FsdControlRequest begins with.
struct FsdControlRequest {
  uint32_t signature;  // kFsdSignature
  uint32_t command;    // kFsdCommand...
};
static_assert(sizeof(FsdControlRequest) == 8);

struct FsdMountRequest {
  FsdControlRequest head;
  uint8_t reserved1[8];
  uint64_t volume_size;  // bytes
  uint32_t sector_size;  // kFsdSectorSize
  uint32_t drive_index;  // 0 to 25
  uint8_t option0;       // 0
  uint8_t option1;       // 0
  uint8_t option2;       // 1
  uint8_t reserved2[5];
};
static_assert(sizeof(FsdMountRequest) == 40);
static_assert(offsetof(FsdMountRequest, volume_size) == 16);
static_assert(offsetof(FsdMountRequest, sector_size) == 24);
static_assert(offsetof(FsdMountRequest, drive_index) == 28);
static_assert(offsetof(FsdMountRequest, option0) == 32);
static_assert(offsetof(FsdMountRequest, reserved2) == 35);

struct FsdReleaseRequest {
  FsdControlRequest head;
  uint8_t reserved1[4];
  uint32_t drive_index;  // 0 to 25
  uint8_t reserved2;
  // 1: release even when files are open on the letter; 0 lets the driver refuse.
  uint8_t force;
  uint8_t reserved3[2];
};
static_assert(sizeof(FsdReleaseRequest) == 20);
static_assert(offsetof(FsdReleaseRequest, drive_index) == 12);
static_assert(offsetof(FsdReleaseRequest, force) == 17);

// Driver flags (kFsdCommandDriverFlags) and client flags (kFsdCommandClientFlags).
struct FsdFlagsRequest {
  FsdControlRequest head;
  uint8_t reserved[4];
  uint32_t flags;
};
static_assert(sizeof(FsdFlagsRequest) == 16);
static_assert(offsetof(FsdFlagsRequest, flags) == 12);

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

// Send the driver-flags and client-flags words. True when delivered and
// answered; the answer itself means nothing to the client.
bool SetFsdFlags(DriverChannel& channel, uint32_t flags);
bool SetFsdClientFlags(DriverChannel& channel, uint32_t flags);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_FSD_CONTROL_REQUEST_H_
