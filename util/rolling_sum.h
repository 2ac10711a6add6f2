// The byte rule of the rolling weak checksum, shared by the checksum code and
// the delta search that rolls it: for each byte b, s1 += b + 31; s2 += s1
// (all modulo 2^32).
#ifndef VESK_UTIL_ROLLING_SUM_H_
#define VESK_UTIL_ROLLING_SUM_H_

#include <cstdint>

namespace vesk::util {

// What each byte adds to s1 besides its value.
inline constexpr uint32_t kRollingCharOffset = 31;

// Moves the sums (s1, s2) of a window of `length` bytes on by one byte:
// `out` leaves at the front, `in` enters at the back.
inline void RollWeakSums(uint32_t out, uint32_t in, uint32_t length, uint32_t* s1, uint32_t* s2) {
  *s1 += in - out;
  *s2 += *s1 - (out + kRollingCharOffset) * length;
}

}  // namespace vesk::util

#endif  // VESK_UTIL_ROLLING_SUM_H_
