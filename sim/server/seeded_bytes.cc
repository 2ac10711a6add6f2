/*
 * Expands `seed` into `size` bytes: each splitmix64 step yields eight bytes, least significant
 * first, and the last step gives only as many as remain.
 */
#include "sim/server/seeded_bytes.h"

namespace vesk::sim {

std::string SeededBytes(int64_t size, uint64_t seed) {
  std::string out(static_cast<size_t>(size), '\0');
  uint64_t state = seed;
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (size_t k = 0; k < 8 && i + k < out.size(); ++k) {
      out[i + k] = static_cast<char>(z >> (8 * k));
    }
  }
  return out;
}

}  // namespace vesk::sim
