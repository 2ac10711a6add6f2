// The content the control line "write <group> <path> <size> <seed>" gives a
// file: a splitmix64 stream of the seed, so tests can make the same bytes.
#ifndef VESK_SIM_SERVER_SEEDED_BYTES_H_
#define VESK_SIM_SERVER_SEEDED_BYTES_H_

#include <cstdint>
#include <string>

namespace vesk::sim {

std::string SeededBytes(int64_t size, uint64_t seed);

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_SEEDED_BYTES_H_
