// Signatures of the blocks of one region of the old file, and an index from
// weak checksum to signature, so the rolling search tests a window with one
// bit lookup instead of a walk over every signature. A signature, once
// taken by a match, leaves the index: an old block serves one run at most,
// which bounds the runs of a region by its signature count.
#ifndef VESK_CLIENT_SYNC_DELTA_BLOCK_SIGNATURES_H_
#define VESK_CLIENT_SYNC_DELTA_BLOCK_SIGNATURES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "client/sync/delta/block_source.h"
#include "client/sync/delta/scratch_buffer.h"
#include "util/result_code.h"

namespace vesk::delta {

// A window whose weak checksum hits a signature is compared with the block:
// first its first eight bytes (kept here, so most false hits cost no read
// of the old file), then all of its bytes. A strong hash over the window
// would cost a pass over the whole window on every hit, to decide what the
// byte comparison decides anyway.
struct BlockSignature {
  uint64_t old_offset;  // where the block starts in the old file
  uint32_t weak;        // WeakHash of the block
  uint64_t head;        // the block's first min(8, length) bytes, zero-padded
};

// The first min(8, length) bytes at `bytes`, zero-padded, as BlockSignature
// keeps them.
inline uint64_t HeadOf(const uint8_t* bytes, uint32_t length) {
  uint64_t head = 0;
  std::memcpy(&head, bytes, length < 8 ? length : 8);
  return head;
}

// The weak checksum of a window as the rolling state gives it; equal to
// WeakHash over the same bytes.
inline uint32_t WeakKey(uint32_t s1, uint32_t s2) {
  return ((s2 << 16) | (s1 & 0xFFFF)) & 0x7FFFFFFF;
}

class SignatureIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Signs every whole block of `block_length` bytes of the old file's bytes
  // [region_offset, region_offset + region_length), in order, with its weak
  // checksum; a tail shorter than a block gets no signature. Replaces what
  // the index held before and keeps its memory for the next region. With
  // `threads` above 1 that many threads sign at once, each its own run of
  // blocks, with the same result; the old file must then take reads from
  // several threads, and the region be long enough to pay for them.
  [[nodiscard]] ResultCode Build(BlockSource& old_file, uint64_t region_offset,
                                 uint64_t region_length, uint32_t block_length,
                                 unsigned threads = 1);

  uint32_t block_length() const { return block_length_; }
  size_t size() const { return signatures_.size(); }
  const BlockSignature& at(uint32_t i) const { return signatures_[i]; }

  // A filter over the weak checksums in the index: MayContain is false when
  // no signature has weak checksum `weak`; true may be a false positive.
  // Each checksum sets one bit, at most one signature in 256 bits (about
  // 0.4% false positives), so a probe is one load. The bit is made of the
  // checksum's low 15 bits of s2 and a few low bits of s1, all close to
  // uniform, without a multiply: the vector scan makes it from 16-bit sums.
  // Bit 15 of the number is always clear, so half the words stay unused
  // (and untouched). A copy; valid until the next Build.
  static constexpr uint32_t kMinFilterBits = 16;
  static constexpr uint32_t kMaxFilterBits = 22;
  struct Filter {
    const uint32_t* words;
    uint32_t s1_mask;  // the bits of s1 taken: 2^(filter bits - 15) - 1
    static uint32_t Bit(uint32_t weak, uint32_t s1_mask) {
      return (weak >> 16) | ((weak & s1_mask) << 16);
    }
    bool MayContain(uint32_t weak) const {
      const uint32_t bit = Bit(weak, s1_mask);
      return ((words[bit >> 5] >> (bit & 31)) & 1) != 0;
    }
  };
  Filter filter() const { return {filter_.data(), filter_s1_mask_}; }
  // The first signature not yet taken, in the order they were made, with
  // weak checksum `weak`, then the next ones; kNone at the end. Taken
  // signatures are unlinked as the walk passes them.
  uint32_t First(uint32_t weak);
  uint32_t Next(uint32_t i);
  // The signature of the block that starts at `old_offset`, taken or not,
  // or kNone.
  uint32_t AtOffset(uint64_t old_offset) const;
  // Whether any signature, taken or not, has weak checksum `weak`. Reads
  // only what Build wrote, so other threads may ask while one thread walks
  // and takes signatures.
  bool HasWeak(uint32_t weak) const {
    const uint32_t mask = static_cast<uint32_t>(weak_set_.size()) - 1;
    for (uint32_t slot = SlotOf(weak);; slot = (slot + 1) & mask) {
      if (weak_set_[slot] == weak) return true;
      if (weak_set_[slot] == kNoWeak) return false;
    }
  }

  void Take(uint32_t i) { taken_[i] = 1; }
  bool Taken(uint32_t i) const { return taken_[i] != 0; }

 private:
  // kNone in `first` marks a free slot (it ends a probe); kDrained a slot
  // whose signatures were all taken (the probe goes on past it).
  static constexpr uint32_t kDrained = kNone - 1;
  // A free slot of weak_set_: no weak checksum has bit 31 set.
  static constexpr uint32_t kNoWeak = UINT32_MAX;
  struct Slot {
    uint32_t weak;
    uint32_t first;
  };
  void BuildIndex();
  uint32_t SlotOf(uint32_t weak) const { return (weak * 0x9E3779B1u) >> table_shift_; }

  uint32_t block_length_ = 0;
  uint64_t region_offset_ = 0;
  std::vector<BlockSignature> signatures_;
  std::vector<uint32_t> next_;  // same-checksum chain, in the order made
  std::vector<uint8_t> taken_;
  std::vector<Slot> table_;         // open addressing, linear probing, load <= 1/2
  std::vector<uint32_t> weak_set_;  // the weak checksums alone, laid out as table_
  uint32_t table_shift_ = 32;
  std::vector<uint32_t> filter_;
  uint32_t filter_s1_mask_ = 0;
  ScratchBuffer piece_;
};

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_BLOCK_SIGNATURES_H_
