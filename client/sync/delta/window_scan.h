// The inner loop of the rolling search: moves the weak sums of a window
// along the new file's bytes and stops at the first window whose weak
// checksum the signature filter may hold.
#ifndef VESK_CLIENT_SYNC_DELTA_WINDOW_SCAN_H_
#define VESK_CLIENT_SYNC_DELTA_WINDOW_SCAN_H_

#include <cstddef>
#include <cstdint>

#include "client/sync/delta/block_signatures.h"

namespace vesk::delta {

inline constexpr size_t kNoCandidate = SIZE_MAX;

// How the scan runs: sixteen windows at a time with AVX2 where the
// processor has it, else eight with SSE2 (kAuto); eight with SSE2 (kSse2);
// one byte at a time (kPlain, what the others fall back to off x86-64).
// All stop at the same window with the same sums.
enum class ScanKind { kAuto, kSse2, kPlain };

// `buffer` holds windows of `q` bytes starting at 0 to `last`; (*s1, *s2)
// are the sums of the window at `i`. Returns the first window from `i` to
// `last` whose checksum passes `filter`, with its sums in (*s1, *s2), or
// kNoCandidate (the sums then undefined). The sums returned are exact in
// their low 16 bits, all that the weak checksum (WeakKey) takes of them and
// all that rolling them on needs; the vector scan keeps no more.
size_t ScanForCandidate(const uint8_t* buffer, size_t i, size_t last, uint32_t q,
                        SignatureIndex::Filter filter, uint32_t* s1, uint32_t* s2,
                        ScanKind kind = ScanKind::kAuto);

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_WINDOW_SCAN_H_
