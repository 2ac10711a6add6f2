#include "client/sync/delta/block_weak_hash.h"

#include "util/rolling_sum.h"
#include "util/vesk_util.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesk::delta {
namespace {

#if defined(__x86_64__)
// 32 bytes a step, as the byte rule would add them: byte m of a step is
// weighted 32 - m, and the bytes of every earlier step once more for each
// later step, 32 times (all modulo 2^32). `length` is a multiple of 32.
__attribute__((target("avx2"))) uint32_t WeakHashAvx2(const uint8_t* data, size_t length) {
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                       13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  __m256i sum = zero;       // bytes so far, in four 64-bit lanes
  __m256i earlier = zero;   // the byte sum before each step, added up
  __m256i weighted = zero;  // sum of (32 - m) x byte m, in eight 32-bit lanes
  for (size_t at = 0; at < length; at += 32) {
    const __m256i step = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
    earlier = _mm256_add_epi64(earlier, sum);
    sum = _mm256_add_epi64(sum, _mm256_sad_epu8(step, zero));
    weighted =
        _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(step, weights), ones));
  }
  alignas(32) uint64_t sums[4];
  alignas(32) uint64_t earliers[4];
  alignas(32) uint32_t weights_out[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(sums), sum);
  _mm256_store_si256(reinterpret_cast<__m256i*>(earliers), earlier);
  _mm256_store_si256(reinterpret_cast<__m256i*>(weights_out), weighted);
  uint32_t bytes = 0;
  uint32_t before = 0;
  uint32_t inside = 0;
  for (int k = 0; k < 4; ++k) {
    bytes += static_cast<uint32_t>(sums[k]);
    before += static_cast<uint32_t>(earliers[k]);
  }
  for (int k = 0; k < 8; ++k) inside += weights_out[k];
  const uint64_t n = length;
  const uint32_t s1 = bytes + static_cast<uint32_t>(util::kRollingCharOffset * n);
  const uint32_t s2 =
      32 * before + inside + static_cast<uint32_t>(util::kRollingCharOffset * (n * (n + 1) / 2));
  return ((s2 << 16) + (s1 & 0xFFFF)) & 0x7FFFFFFFu;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}
#endif

}  // namespace

uint32_t BlockWeakHash(const uint8_t* data, size_t length) {
#if defined(__x86_64__)
  if (length % 32 == 0 && HasAvx2()) return WeakHashAvx2(data, length);
#endif
  return WeakHash(data, length);
}

}  // namespace vesk::delta
