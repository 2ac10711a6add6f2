/*
 * Encodes and decodes the ten-digit length header of a channel frame and copies payloads in behind
 * it. Any length larger than the mapping can carry is refused before a byte is written or trusted.
 */
#include "platform/channel_frame.h"

#include <cstring>

namespace vesk::platform {

bool WriteFrameLength(uint8_t* view, size_t mapping_size, size_t length) {
  // Not even the ten digits fit: capacity 0 would let an empty payload by.
  if (mapping_size < kFrameHeaderSize) return false;
  if (length > kMaxFramePayload || length > FramePayloadCapacity(mapping_size)) return false;
  size_t value = length;
  // Fills the digits right to left, so length 3 becomes "0000000003". The kMaxFramePayload check
  // keeps every value within ten digits.
  for (size_t i = kFrameHeaderSize; i-- > 0;) {
    view[i] = static_cast<uint8_t>('0' + value % 10);
    value /= 10;
  }
  return true;
}

bool WriteFrame(uint8_t* view, size_t mapping_size, const void* payload, size_t length) {
  if (!WriteFrameLength(view, mapping_size, length)) return false;
  if (length != 0) std::memcpy(view + kFrameHeaderSize, payload, length);
  return true;
}

bool ReadFrameLength(const uint8_t* view, size_t mapping_size, uint32_t* length) {
  if (mapping_size < kFrameHeaderSize) return false;
  // Sixty-four bits hold any ten digits, up to 9999999999, so the range check sees the true value
  // rather than a wrapped one.
  uint64_t value = 0;
  for (size_t i = 0; i < kFrameHeaderSize; ++i) {
    const uint8_t c = view[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > kMaxFramePayload || value > FramePayloadCapacity(mapping_size)) return false;
  *length = static_cast<uint32_t>(value);
  return true;
}

}  // namespace vesk::platform
