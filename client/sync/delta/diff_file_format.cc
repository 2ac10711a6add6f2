/*
 * Converts a diff file's map length to and from its ten-digit, zero-padded ASCII header, refusing
 * values above ten nines and any byte that is not a digit.
 */
#include "client/sync/delta/diff_file_format.h"

namespace vesk::delta {

bool EncodeDiffHeader(uint64_t map_length, char out[kDiffHeaderLength]) {
  if (map_length > kMaxDiffHeaderValue) return false;
  // Fills from the last digit back, so 1234 becomes 0000001234.
  for (size_t i = kDiffHeaderLength; i-- > 0;) {
    out[i] = static_cast<char>('0' + map_length % 10);
    map_length /= 10;
  }
  return true;
}

bool DecodeDiffHeader(const uint8_t in[kDiffHeaderLength], uint64_t* map_length) {
  uint64_t value = 0;
  for (size_t i = 0; i < kDiffHeaderLength; ++i) {
    if (in[i] < '0' || in[i] > '9') return false;
    value = value * 10 + (in[i] - '0');
  }
  *map_length = value;
  return true;
}

}  // namespace vesk::delta
