// WeakHash of the blocks the delta engine signs, with vector instructions
// where the processor has them: signing reads every byte of the old file's
// region, and the portable checksum was a twentieth of a full rewrite's time.
#ifndef VESK_CLIENT_SYNC_DELTA_BLOCK_WEAK_HASH_H_
#define VESK_CLIENT_SYNC_DELTA_BLOCK_WEAK_HASH_H_

#include <cstddef>
#include <cstdint>

namespace vesk::delta {

// Equal to WeakHash(data, length) for every input.
uint32_t BlockWeakHash(const uint8_t* data, size_t length);

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_BLOCK_WEAK_HASH_H_
