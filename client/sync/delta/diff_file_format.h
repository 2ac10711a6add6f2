// The delta diff file, as stored in a diff inode and exchanged with the
// server:
//
//   [0, 10)             L, the length of the map: ten ASCII decimal digits,
//                       leading zeros, no terminator
//   [10, 10 + L)        the VeskDiffMap, serialised
//   [10 + L, size)      the bytes of each News run with a positive length, in
//                       list order, one after the other
//
// Nothing in the file says where a run's bytes are: a reader adds up the
// lengths of the runs before it. OffsetInDiffFile and NewFileSize are never
// written and never read. The file's size is exactly 10 + L + the data.
#ifndef VESK_CLIENT_SYNC_DELTA_DIFF_FILE_FORMAT_H_
#define VESK_CLIENT_SYNC_DELTA_DIFF_FILE_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace vesk::delta {

inline constexpr size_t kDiffHeaderLength = 10;
// The largest L the ten digits can say.
inline constexpr uint64_t kMaxDiffHeaderValue = 9999999999ULL;

// Writes `map_length` as the ten digits. False when it does not fit.
bool EncodeDiffHeader(uint64_t map_length, char out[kDiffHeaderLength]);
// Reads the ten digits; false unless all ten are decimal digits.
bool DecodeDiffHeader(const uint8_t in[kDiffHeaderLength], uint64_t* map_length);

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_DIFF_FILE_FORMAT_H_
