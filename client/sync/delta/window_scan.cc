#include "client/sync/delta/window_scan.h"

#include "util/rolling_sum.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesk::delta {
namespace {

// One byte at a time: each window's sums come from the one before, so the
// whole scan is one chain of dependent additions and a probe per byte.
size_t ScanPlain(const uint8_t* buffer, size_t i, size_t last, uint32_t q,
                 SignatureIndex::Filter filter, uint32_t* s1, uint32_t* s2) {
  uint32_t a = *s1;
  uint32_t b = *s2;
  for (;;) {
    if (filter.MayContain(WeakKey(a, b))) break;
    if (i == last) {
      i = kNoCandidate;
      break;
    }
    util::RollWeakSums(buffer[i], buffer[i + q], q, &a, &b);
    ++i;
  }
  *s1 = a;
  *s2 = b;
  return i;
}

#if defined(__x86_64__)
// The byte-wise scan from the window after `i`, whose sums are (x, y) in
// their low 16 bits: the end of a vector scan, which has tested window i.
size_t ScanRest(const uint8_t* buffer, size_t i, size_t last, uint32_t q,
                SignatureIndex::Filter filter, int x, int y, uint32_t* s1, uint32_t* s2) {
  if (i == last) return kNoCandidate;
  uint32_t a = static_cast<uint16_t>(x);
  uint32_t b = static_cast<uint16_t>(y);
  util::RollWeakSums(buffer[i], buffer[i + q], q, &a, &b);
  *s1 = a;
  *s2 = b;
  return ScanPlain(buffer, i + 1, last, q, filter, s1, s2);
}

// The end of a vector scan whose group of windows from i + 1 on has a
// filter hit: the first window that has one, with its sums from `lanes1`
// and `lanes2` (in window order). Window w's filter bit is bits[slot[w]].
size_t FirstHit(const uint32_t* words, const uint32_t* bits, const uint8_t* slot,
                const uint16_t* lanes1, const uint16_t* lanes2, size_t i, uint32_t* s1,
                uint32_t* s2) {
  size_t w = 0;
  while (((words[bits[slot[w]] >> 5] >> (bits[slot[w]] & 31)) & 1) == 0) ++w;
  *s1 = lanes1[w];
  *s2 = lanes2[w];
  return i + 1 + w;
}

// Sixteen windows at a time. From the sums (a, b) of window i, those of
// window i + j (j = 1..16) follow from prefix sums of the bytes that leave
// (out) and enter (in) the window, t = 0..15:
//   D_j = sum_{t<j} (in_t - out_t),  O_j = sum_{t<j} out_t,
//   E_j = D_1 + ... + D_j,
//   s1(i + j) = a + D_j,
//   s2(i + j) = b + j a + E_j - q O_j - 31 q j,
// which is the byte rule applied j times; E_j - q O_j is the one prefix
// sum of D_{t+1} - q out_t. The weak checksum takes only the low 16 bits of
// s1 and the low 15 of s2, and the rule keeps its form modulo 2^16, so all
// of it runs on 16-bit lanes, sixteen windows to a register; the only chain
// from one group to the next is the sums of its last window. The filter bits of the sixteen windows
// are then tested with one branch, by scalar loads: a vector gather is slower here, as on every
// processor whose microcode guards gathers against data sampling.
__attribute__((target("avx2,bmi2"))) inline __m256i PrefixSums16(__m256i x) {
  x = _mm256_add_epi16(x, _mm256_slli_si256(x, 2));
  x = _mm256_add_epi16(x, _mm256_slli_si256(x, 4));
  x = _mm256_add_epi16(x, _mm256_slli_si256(x, 8));
  // Each 128-bit half summed on its own: add the low half's total (its
  // word 7) to every word of the high half.
  __m256i carry = _mm256_shufflehi_epi16(x, 0xFF);
  carry = _mm256_unpackhi_epi64(carry, carry);
  carry = _mm256_permute2x128_si256(carry, carry, 0x08);
  return _mm256_add_epi16(x, carry);
}

// Word 15 of x in every word.
__attribute__((target("avx2,bmi2"))) inline __m256i LastWord(__m256i x) {
  return _mm256_permute4x64_epi64(_mm256_shufflehi_epi16(x, 0xFF), 0xFF);
}

__attribute__((target("avx2,bmi2"))) size_t ScanAvx2(const uint8_t* buffer, size_t i, size_t last,
                                                     uint32_t q, SignatureIndex::Filter filter,
                                                     uint32_t* s1, uint32_t* s2) {
  if (filter.MayContain(WeakKey(*s1, *s2))) return i;
  const __m256i j = _mm256_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  const __m256i qv = _mm256_set1_epi16(static_cast<int16_t>(q));
  const __m256i offsets =
      _mm256_mullo_epi16(j, _mm256_set1_epi16(static_cast<int16_t>(util::kRollingCharOffset * q)));
  const __m256i low15 = _mm256_set1_epi16(0x7FFF);
  const __m256i s1_mask = _mm256_set1_epi16(static_cast<int16_t>(filter.s1_mask));
  const uint32_t* words = filter.words;
  // Where unpacking 16-bit lanes into 32-bit ones puts window j + 1's bit.
  static constexpr uint8_t kSlot[16] = {0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15};
  __m256i a = _mm256_set1_epi16(static_cast<int16_t>(*s1));
  __m256i b = _mm256_set1_epi16(static_cast<int16_t>(*s2));
  while (last - i >= 16) {
    const __m256i out =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i)));
    const __m256i in =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i + q)));
    const __m256i d = PrefixSums16(_mm256_sub_epi16(in, out));
    // E_j - q O_j in one pass: both are prefix sums.
    const __m256i e_less_qo = PrefixSums16(_mm256_sub_epi16(d, _mm256_mullo_epi16(qv, out)));
    const __m256i sum1 = _mm256_add_epi16(a, d);
    const __m256i rest =
        _mm256_sub_epi16(_mm256_add_epi16(_mm256_mullo_epi16(j, a), e_less_qo), offsets);
    const __m256i sum2 = _mm256_add_epi16(b, rest);

    // SignatureIndex::Filter::Bit of each window's WeakKey.
    const __m256i low = _mm256_and_si256(sum2, low15);
    const __m256i high = _mm256_and_si256(sum1, s1_mask);
    alignas(32) uint32_t bits[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bits), _mm256_unpacklo_epi16(low, high));
    _mm256_store_si256(reinterpret_cast<__m256i*>(bits + 8), _mm256_unpackhi_epi16(low, high));
    uint32_t any = 0;
    for (int k = 0; k < 16; ++k) any |= words[bits[k] >> 5] >> (bits[k] & 31);
    if ((any & 1) != 0) {
      alignas(32) uint16_t lanes1[16];
      alignas(32) uint16_t lanes2[16];
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes1), sum1);
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes2), sum2);
      return FirstHit(words, bits, kSlot, lanes1, lanes2, i, s1, s2);
    }
    a = LastWord(sum1);
    b = LastWord(sum2);
    i += 16;
  }
  // Fewer than sixteen windows left: the window at i has been tested.
  return ScanRest(buffer, i, last, q, filter, _mm_extract_epi16(_mm256_castsi256_si128(a), 0),
                  _mm_extract_epi16(_mm256_castsi256_si128(b), 0), s1, s2);
}

// The same with SSE2, which every x86-64 processor has: eight windows to
// a register, whose prefix sums need no carry between halves.
inline __m128i PrefixSums8(__m128i x) {
  x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
  x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
  return _mm_add_epi16(x, _mm_slli_si128(x, 8));
}

// Word 7 of x in every word.
inline __m128i LastWord8(__m128i x) {
  const __m128i high = _mm_shufflehi_epi16(x, 0xFF);
  return _mm_unpackhi_epi64(high, high);
}

size_t ScanSse2(const uint8_t* buffer, size_t i, size_t last, uint32_t q,
                SignatureIndex::Filter filter, uint32_t* s1, uint32_t* s2) {
  if (filter.MayContain(WeakKey(*s1, *s2))) return i;
  const __m128i j = _mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8);
  const __m128i qv = _mm_set1_epi16(static_cast<int16_t>(q));
  const __m128i offsets =
      _mm_mullo_epi16(j, _mm_set1_epi16(static_cast<int16_t>(util::kRollingCharOffset * q)));
  const __m128i low15 = _mm_set1_epi16(0x7FFF);
  const __m128i s1_mask = _mm_set1_epi16(static_cast<int16_t>(filter.s1_mask));
  const __m128i zero = _mm_setzero_si128();
  const uint32_t* words = filter.words;
  __m128i a = _mm_set1_epi16(static_cast<int16_t>(*s1));
  __m128i b = _mm_set1_epi16(static_cast<int16_t>(*s2));
  while (last - i >= 8) {
    const __m128i out =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(buffer + i)), zero);
    const __m128i in =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(buffer + i + q)), zero);
    const __m128i d = PrefixSums8(_mm_sub_epi16(in, out));
    const __m128i e_less_qo = PrefixSums8(_mm_sub_epi16(d, _mm_mullo_epi16(qv, out)));
    const __m128i sum1 = _mm_add_epi16(a, d);
    const __m128i rest = _mm_sub_epi16(_mm_add_epi16(_mm_mullo_epi16(j, a), e_less_qo), offsets);
    const __m128i sum2 = _mm_add_epi16(b, rest);

    const __m128i low = _mm_and_si128(sum2, low15);
    const __m128i high = _mm_and_si128(sum1, s1_mask);
    alignas(16) uint32_t bits[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(bits), _mm_unpacklo_epi16(low, high));
    _mm_store_si128(reinterpret_cast<__m128i*>(bits + 4), _mm_unpackhi_epi16(low, high));
    uint32_t any = 0;
    for (int k = 0; k < 8; ++k) any |= words[bits[k] >> 5] >> (bits[k] & 31);
    if ((any & 1) != 0) {
      static constexpr uint8_t kInOrder[8] = {0, 1, 2, 3, 4, 5, 6, 7};
      alignas(16) uint16_t lanes1[8];
      alignas(16) uint16_t lanes2[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes1), sum1);
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes2), sum2);
      return FirstHit(words, bits, kInOrder, lanes1, lanes2, i, s1, s2);
    }
    a = LastWord8(sum1);
    b = LastWord8(sum2);
    i += 8;
  }
  return ScanRest(buffer, i, last, q, filter, _mm_extract_epi16(a, 0), _mm_extract_epi16(b, 0), s1,
                  s2);
}

bool HasAvx2AndBmi2() {
  static const bool has =
      __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi2") != 0;
  return has;
}
#endif

}  // namespace

size_t ScanForCandidate(const uint8_t* buffer, size_t i, size_t last, uint32_t q,
                        SignatureIndex::Filter filter, uint32_t* s1, uint32_t* s2, ScanKind kind) {
#if defined(__x86_64__)
  if (kind == ScanKind::kAuto && HasAvx2AndBmi2())
    return ScanAvx2(buffer, i, last, q, filter, s1, s2);
  if (kind != ScanKind::kPlain) return ScanSse2(buffer, i, last, q, filter, s1, s2);
#endif
  (void)kind;
  return ScanPlain(buffer, i, last, q, filter, s1, s2);
}

}  // namespace vesk::delta
