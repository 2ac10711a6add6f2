// Constants of the sector cipher's stored format. Every build that reads or
// writes the same container files must use the same values: changing one
// makes every enciphered sector written before unreadable.
#ifndef VESK_UTIL_CIPHER_FORMAT_H_
#define VESK_UTIL_CIPHER_FORMAT_H_

#include <cstddef>

// The CBC initialisation vector: these 16 ASCII digits (no terminator), the
// same for every handle and every call.
inline constexpr char kSectorCipherIv[] = "8294615037261948";
inline constexpr size_t kSectorCipherIvSize = 16;
static_assert(sizeof kSectorCipherIv == kSectorCipherIvSize + 1);

// Bytes of key a handle keeps; longer keys are cut to this size.
inline constexpr size_t kCipherKeyFieldSize = 256;

#endif  // VESK_UTIL_CIPHER_FORMAT_H_
