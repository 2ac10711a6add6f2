// The bridge between the client and its 64-bit companion: the names of its
// objects and the layout of the request and the answer. Both programs build
// from this one header, so they cannot drift apart.
//
// The client creates the channel (call event, return event, mutex, mapping);
// the companion creates its readiness object and its exit event. Frames are
// ChannelFrames (platform/channel_frame.h): ten length digits, then the
// payload; the answer overwrites the request.
#ifndef VESK_PLATFORM_BRIDGE64_LAYOUT_H_
#define VESK_PLATFORM_BRIDGE64_LAYOUT_H_

#include <cstddef>
#include <cstdint>

#include "platform/named_channel.h"

namespace vesk::platform {

inline NamedChannelNames Bridge64ChannelNames() {
  return NamedChannelNames{"callevent3264", "retevent3264", "mutex3264", "memmap3264"};
}
inline constexpr size_t kBridge64MappingSize = 2048;

// Held by the companion for as long as it serves.
inline constexpr char kBridge64ReadyName[] = "vesk64utilreadymutex";
// Set by the client to ask the companion to end.
inline constexpr char kBridge64ExitEventName[] = "vesk64utilexitevent";
// The companion, started from the client's folder with this argument.
inline constexpr char kBridge64ProgramName[] = "Vesk64Util";
inline constexpr char kBridge64ProgramArgument[] = "-VeskClientCall";

// Op code 1: the executable name of a process.
inline constexpr int64_t kBridge64OpProcessName = 1;

// Request payload, little-endian.
inline constexpr size_t kBridge64RequestSize = 16;
inline constexpr size_t kBridge64RequestOpOffset = 0;   // int64 op code
inline constexpr size_t kBridge64RequestPidOffset = 8;  // uint64 process id (low 32 bits used)

// Answer payload of op 1: the op code, then the executable's file name
// (without folder) in UTF-16, NUL-terminated: at most 63 units and the NUL.
// A name that cannot be had is all zero.
inline constexpr size_t kBridge64AnswerSize = 136;
inline constexpr size_t kBridge64AnswerOpOffset = 0;
inline constexpr size_t kBridge64AnswerNameOffset = 8;
inline constexpr size_t kBridge64NameUnits = 64;  // NUL included
static_assert(kBridge64AnswerNameOffset + kBridge64NameUnits * 2 == kBridge64AnswerSize);

// Little-endian 64-bit fields in an unaligned byte buffer.
inline void StoreLe64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint64_t LoadLe64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_BRIDGE64_LAYOUT_H_
