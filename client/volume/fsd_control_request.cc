/*
 * Builds each control record from a zeroed struct with a signature-and-command head and sends it
 * through SendFsdControlRequest. The single answer word is then mapped to an outcome, so that a
 * short or missing answer always reads as failure.
 */
#include "client/volume/fsd_control_request.h"

namespace vesk::client {
namespace {

FsdControlRequest Head(uint32_t command) { return FsdControlRequest{kFsdSignature, command}; }

}  // namespace

FsdMountRequest MakeMountRequest(int32_t block_count, int32_t block_size, uint32_t drive_index) {
  // Value-initialised, so reserved and padding bytes go out as zero.
  FsdMountRequest request{};
  request.head = Head(kFsdCommandMount);
  // Both factors are widened to int64 before multiplying. 40960 × 262144 gives 10737418240 with no
  // 32-bit overflow, and -1 × 512 gives -512, which the cast stores as 2^64 − 512.
  request.volume_size =
      static_cast<uint64_t>(static_cast<int64_t>(block_count) * static_cast<int64_t>(block_size));
  request.sector_size = kFsdSectorSize;
  request.drive_index = drive_index;
  request.option0 = 0;
  request.option1 = 0;
  request.option2 = 1;
  return request;
}

FsdReleaseRequest MakeReleaseRequest(uint32_t drive_index, bool force) {
  FsdReleaseRequest request{};
  request.head = Head(kFsdCommandRelease);
  request.drive_index = drive_index;
  request.force = force ? 1 : 0;
  return request;
}

FsdFlagsRequest MakeFlagsRequest(uint32_t command, uint32_t flags) {
  FsdFlagsRequest request{};
  request.head = Head(command);
  request.flags = flags;
  return request;
}

FsdAnswer SendFsdControlRequest(DriverChannel& channel, const void* request, size_t length) {
  // Zeroed first, so that nothing left in the buffer passes for an answer.
  uint32_t word = 0;
  uint32_t answer_length = 0;
  bool delivered = channel.Send(request, length, &word, sizeof(word), &answer_length);
  // Any answer length other than four bytes, 0 or 2 for instance, is treated as undelivered.
  if (!delivered || answer_length != sizeof(word)) return FsdAnswer{false, 0};
  return FsdAnswer{true, word};
}

MountOutcome InterpretMountAnswer(const FsdAnswer& answer) {
  if (!answer.delivered) return MountOutcome::kFailed;
  // Only exactly 1 means still mounted; 2 or 0xFFFFFFFF count as mounted.
  return answer.word == 1 ? MountOutcome::kStillMounted : MountOutcome::kMounted;
}

ReleaseOutcome InterpretReleaseAnswer(const FsdAnswer& answer) {
  if (!answer.delivered) return ReleaseOutcome::kFailed;
  // Every nonzero word, 1 or 7 for example, is a refusal.
  return answer.word == 0 ? ReleaseOutcome::kReleased : ReleaseOutcome::kRefused;
}

MountOutcome SendMountRequest(DriverChannel& channel, int32_t block_count, int32_t block_size,
                              uint32_t drive_index) {
  FsdMountRequest request = MakeMountRequest(block_count, block_size, drive_index);
  return InterpretMountAnswer(SendFsdControlRequest(channel, &request, sizeof(request)));
}

ReleaseOutcome SendReleaseRequest(DriverChannel& channel, uint32_t drive_index, bool force) {
  FsdReleaseRequest request = MakeReleaseRequest(drive_index, force);
  return InterpretReleaseAnswer(SendFsdControlRequest(channel, &request, sizeof(request)));
}

bool SetFsdFlags(DriverChannel& channel, uint32_t flags) {
  FsdFlagsRequest request = MakeFlagsRequest(kFsdCommandDriverFlags, flags);
  // Only delivery matters; the returned word is dropped.
  return SendFsdControlRequest(channel, &request, sizeof(request)).delivered;
}

bool SetFsdClientFlags(DriverChannel& channel, uint32_t flags) {
  FsdFlagsRequest request = MakeFlagsRequest(kFsdCommandClientFlags, flags);
  return SendFsdControlRequest(channel, &request, sizeof(request)).delivered;
}

}  // namespace vesk::client
