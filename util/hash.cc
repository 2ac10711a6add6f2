// FNV-1a hashes and the rsync-style rolling and weak checksums.
//
// The checksums follow one byte-wise rule: for each byte b,
//   s1 += b + 31;  s2 += s1;  (all modulo 2^32)
// Because everything wraps modulo 2^32, a run of N bytes x[0..N) can be
// added in closed form:
//   s1' = s1 + sum(x) + 31 N
//   s2' = s2 + N s1 + sum((N - j) x[j]) + 31 N (N + 1) / 2
// AddRun computes the two sums with 16 independent lanes that the compiler
// turns into vector code, so the checksum runs at memory speed; results equal
// the byte-wise rule exactly.

#include <cstring>

#include "util/rolling_sum.h"
#include "util/vesk_util.h"

namespace {

constexpr uint32_t kCharOffset = vesk::util::kRollingCharOffset;
constexpr size_t kLanes = 16;
// Chunks of kLanes bytes per run; a run's byte count N stays small enough for
// N (N + 1) / 2 to be exact in 64 bits.
constexpr size_t kRunChunks = 4096;

struct Sums {
  uint32_t s1;
  uint32_t s2;
};

// Adds chunks * kLanes bytes. Lane k holds, over the chunks c = 0..m-1,
//   p[k] = sum over c of x[c][k]
//   a[k] = sum over c of (m - c) x[c][k]
// so that sum((N - j) x[j]) with j = 16 c + k is 16 sum(a) - sum(k p[k]).
void AddRun(Sums& sums, const uint8_t* data, size_t chunks) {
  uint32_t p[kLanes] = {};
  uint32_t a[kLanes] = {};
  for (size_t c = 0; c < chunks; ++c) {
    const uint8_t* chunk = data + c * kLanes;
    for (size_t k = 0; k < kLanes; ++k) {
      p[k] += chunk[k];
      a[k] += p[k];
    }
  }
  uint32_t byte_sum = 0;
  uint32_t weighted = 0;
  for (size_t k = 0; k < kLanes; ++k) {
    byte_sum += p[k];
    weighted += static_cast<uint32_t>(kLanes) * a[k] - static_cast<uint32_t>(k) * p[k];
  }
  const uint64_t n = chunks * kLanes;
  sums.s2 += static_cast<uint32_t>(n) * sums.s1 + weighted +
             static_cast<uint32_t>(kCharOffset * (n * (n + 1) / 2));
  sums.s1 += byte_sum + static_cast<uint32_t>(kCharOffset * n);
}

void AddBytes(Sums& sums, const uint8_t* data, size_t length) {
  while (length >= kLanes) {
    size_t chunks = length / kLanes;
    if (chunks > kRunChunks) chunks = kRunChunks;
    AddRun(sums, data, chunks);
    data += chunks * kLanes;
    length -= chunks * kLanes;
  }
  for (size_t i = 0; i < length; ++i) {
    sums.s1 += data[i] + kCharOffset;
    sums.s2 += sums.s1;
  }
}

template <typename Hash>
Hash Fnv1a(const void* data, size_t length, Hash basis, Hash prime) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (bytes == nullptr) length = 0;
  Hash h = basis;
  for (size_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * prime;
  return h;
}

// Stands in for a hash of 0, which callers read as "no hash".
constexpr uint32_t kZeroHashSubstitute = 0x0362CDE0;

}  // namespace

extern "C" {

VESK_UTIL_API uint32_t MyFnv32(const void* data, size_t length) {
  uint32_t h = Fnv1a<uint32_t>(data, length, 0x811C9DC5u, 0x01000193u);
  if (h == 0) h = kZeroHashSubstitute;
  return h & 0x7FFFFFFFu;
}

VESK_UTIL_API uint64_t MyFnv64(const void* data, size_t length) {
  return MyFnv64_2(data, length) & 0x7FFFFFFFFFFFFFFFull;
}

VESK_UTIL_API uint64_t MyFnv64_2(const void* data, size_t length) {
  uint64_t h = Fnv1a<uint64_t>(data, length, 0xCBF29CE484222325ull, 0x00000100000001B3ull);
  if (h == 0) h = kZeroHashSubstitute;
  return h;
}

VESK_UTIL_API void RollsumUpdate(Rollsum* state, const void* data, size_t length) {
  if (state == nullptr || (data == nullptr && length != 0)) return;
  Sums sums{state->s1, state->s2};
  AddBytes(sums, static_cast<const uint8_t*>(data), length);
  state->count += static_cast<uint32_t>(length);
  state->s1 = sums.s1;
  state->s2 = sums.s2;
}

VESK_UTIL_API uint32_t WeakHash(const void* data, size_t length) {
  if (data == nullptr) return 0;
  Sums sums{0, 0};
  AddBytes(sums, static_cast<const uint8_t*>(data), length);
  return ((sums.s2 << 16) + (sums.s1 & 0xFFFF)) & 0x7FFFFFFFu;
}

}  // extern "C"
