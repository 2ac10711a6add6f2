// ChannelFrame: the content of a shared-memory channel while a request or a
// reply is in it. Bytes 0-9 hold the payload length as exactly ten ASCII
// decimal digits with leading zeros ("%010d"), no terminator; the payload
// follows from byte 10. The client, the GUI program and the 64-bit companion
// all read and write this layout, so it lives here where each can reach it.
//
// The frame comes from another process: every length read from it is checked
// against the size of the mapping before any payload byte is touched.
#ifndef VESK_PLATFORM_CHANNEL_FRAME_H_
#define VESK_PLATFORM_CHANNEL_FRAME_H_

#include <cstddef>
#include <cstdint>

namespace vesk::platform {

inline constexpr size_t kFrameHeaderSize = 10;
// The largest length "%010d" can express without a sign: a payload length is
// a non-negative 32-bit int on the other side.
inline constexpr uint32_t kMaxFramePayload = 0x7FFFFFFF;

// Largest payload a mapping of `mapping_size` bytes can carry.
inline constexpr size_t FramePayloadCapacity(size_t mapping_size) {
  return mapping_size < kFrameHeaderSize ? 0 : mapping_size - kFrameHeaderSize;
}

// Writes the ten length digits for a payload of `length` bytes into
// view[0..9]. False (nothing written) when the payload would not fit the
// mapping or exceed kMaxFramePayload.
bool WriteFrameLength(uint8_t* view, size_t mapping_size, size_t length);

// Writes a whole frame: the length digits and a copy of the payload.
bool WriteFrame(uint8_t* view, size_t mapping_size, const void* payload, size_t length);

// Reads the length digits. False when any of the ten bytes is not a decimal
// digit or when 10 + length exceeds the mapping; *length is then untouched.
bool ReadFrameLength(const uint8_t* view, size_t mapping_size, uint32_t* length);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_CHANNEL_FRAME_H_
