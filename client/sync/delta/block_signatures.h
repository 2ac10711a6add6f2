// Signatures of the blocks of one region of the old file, and an index from
// weak checksum to signature, so the rolling search tests a window with one
// bit lookup instead of a walk over every signature. A signature, once
// taken by a match, leaves the index: an old block serves one run at most,
// which bounds the runs of a region by its signature count.
#ifndef VESK_CLIENT_SYNC_DELTA_BLOCK_SIGNATURES_H_
#define VESK_CLIENT_SYNC_DELTA_BLOCK_SIGNATURES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/sync/delta/block_source.h"
#include "client/sync/delta/scratch_buffer.h"
#include "util/result_code.h"

namespace vesk::delta {

// The strong hash is made when a window first hits the weak checksum (from
// the old bytes read to confirm that window), not for every block up front:
// most blocks of a large region are never asked about, and hashing them all
// cost as much as the whole search. Once known, it spares re-reading the
// block for later windows that collide with its weak checksum.
struct BlockSignature {
  uint64_t old_offset;  // where the block starts in the old file
  uint32_t weak;        // WeakHash of the block
  uint32_t strong;      // MyFnv32 of the block, once strong_known
  bool strong_known;
};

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
  // the index held before and keeps its memory for the next region.
  [[nodiscard]] ResultCode Build(BlockSource& old_file, uint64_t region_offset,
                                 uint64_t region_length, uint32_t block_length);

  uint32_t block_length() const { return block_length_; }
  size_t size() const { return signatures_.size(); }
  const BlockSignature& at(uint32_t i) const { return signatures_[i]; }

  // A filter over the weak checksums in the index: MayContain is false when
  // no signature has weak checksum `weak`; true may be a false positive.
  // Each checksum sets two bits of one 64-bit word (one load per test, about
  // 0.4% false positives at 8,192 signatures, 1.4% at the most, 16,384). Its
  // size is fixed at 32 KiB, so it stays in the first-level cache and the
  // hot loop shifts by constants. A copy; valid until the next Build.
  static constexpr uint32_t kFilterWordBits = 12;  // 4,096 words
  struct Filter {
    const uint64_t* words;
    static uint32_t Word(uint32_t weak) { return (weak * 0x85EBCA6Bu) >> (32 - kFilterWordBits); }
    static uint64_t Mask(uint32_t weak) {
      const uint32_t h = weak * 0x85EBCA6Bu;
      return (uint64_t{1} << ((h >> 14) & 63)) | (uint64_t{1} << ((h >> 8) & 63));
    }
    bool MayContain(uint32_t weak) const {
      const uint64_t mask = Mask(weak);
      return (words[Word(weak)] & mask) == mask;
    }
  };
  Filter filter() const { return {filter_.data()}; }
  // The first signature not yet taken, in the order they were made, with
  // weak checksum `weak`, then the next ones; kNone at the end. Taken
  // signatures are unlinked as the walk passes them.
  uint32_t First(uint32_t weak);
  uint32_t Next(uint32_t i);
  // The signature of the block that starts at `old_offset`, taken or not,
  // or kNone.
  uint32_t AtOffset(uint64_t old_offset) const;

  void SetStrong(uint32_t i, uint32_t strong) {
    signatures_[i].strong = strong;
    signatures_[i].strong_known = true;
  }
  void Take(uint32_t i) { taken_[i] = 1; }
  bool Taken(uint32_t i) const { return taken_[i] != 0; }

 private:
  // kNone in `first` marks a free slot (it ends a probe); kDrained a slot
  // whose signatures were all taken (the probe goes on past it).
  static constexpr uint32_t kDrained = kNone - 1;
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
  std::vector<Slot> table_;  // open addressing, linear probing, load <= 1/2
  uint32_t table_shift_ = 32;
  std::vector<uint64_t> filter_;
  ScratchBuffer piece_;
};

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_BLOCK_SIGNATURES_H_
