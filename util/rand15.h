// The pseudo-random source behind VeskRand32 and VeskRand64: draws of 15 bits
// (0 to 32767), and the fixed ways those values are built from draws. Not for
// secrets: callers use it for marker words and wipe patterns.
#ifndef VESK_UTIL_RAND15_H_
#define VESK_UTIL_RAND15_H_

#include <cstdint>

namespace vesk::util {

inline constexpr uint32_t kRand15Max = 0x7FFF;

// A 64-bit linear congruential generator (Knuth's MMIX constants); each draw
// is the top 15 bits of the state, the best bits of such a generator.
class Rand15 {
 public:
  explicit Rand15(uint32_t seed = 1) { Seed(seed); }

  // The seed is spread over all 64 bits of the state (splitmix64's finaliser),
  // so that seeds one second apart start far apart.
  void Seed(uint32_t seed) {
    uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    state_ = z ^ (z >> 31);
  }

  uint32_t Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 49);
  }

 private:
  uint64_t state_;
};

// 32 bits from three draws r1, r2, r3, taken in that order:
// ((((r1 << 15) ^ r2) << 15) ^ r3) modulo 2^32.
template <typename Draw>
uint32_t ComposeRand32(Draw&& draw) {
  uint32_t r1 = draw();
  uint32_t r2 = draw();
  uint32_t r3 = draw();
  return (((r1 << 15) ^ r2) << 15) ^ r3;
}

// 63 bits from five draws in order: 18 bits of the first two, then 15 of each
// of the other three. The top bit is always 0.
template <typename Draw>
uint64_t ComposeRand64(Draw&& draw) {
  uint64_t r1 = draw();
  uint64_t r2 = draw();
  uint64_t v = ((r1 << 15) ^ r2) & 0x3FFFF;
  for (int i = 0; i < 3; ++i) v = (v << 15) ^ static_cast<uint64_t>(draw());
  return v;
}

}  // namespace vesk::util

#endif  // VESK_UTIL_RAND15_H_
