#include "client/sync/delta/block_signatures.h"

#include <algorithm>
#include <bit>

#include "client/sync/delta/block_weak_hash.h"

namespace vesk::delta {

ResultCode SignatureIndex::Build(BlockSource& old_file, uint64_t region_offset,
                                 uint64_t region_length, uint32_t block_length) {
  signatures_.clear();
  block_length_ = block_length;
  region_offset_ = region_offset;
  if (block_length == 0 || region_length / block_length >= kDrained) {
    BuildIndex();  // an empty index, still safe to ask
    return kVeskError;
  }

  const uint64_t count = region_length / block_length;
  signatures_.reserve(static_cast<size_t>(count));

  // Pieces of whole blocks, so a block never straddles two reads.
  constexpr size_t kPiece = 64 << 10;
  const size_t piece_length = std::max<size_t>(block_length, kPiece / block_length * block_length);
  if (!piece_.Reserve(piece_length)) {
    BuildIndex();
    return kVeskNoMoreMemory;
  }
  uint64_t done = 0;
  while (done + block_length <= region_length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece_length, region_length - done));
    size_t got = 0;
    ResultCode rc = old_file.Read(region_offset + done, piece_.data(), want, &got);
    if (rc != kVeskOk) return rc;
    for (size_t at = 0; at + block_length <= got; at += block_length) {
      const uint8_t* block = piece_.data() + at;
      signatures_.push_back({region_offset + done + at, BlockWeakHash(block, block_length),
                             HeadOf(block, block_length)});
    }
    if (got < want) break;  // the old file ended early
    done += got;
  }
  BuildIndex();
  return kVeskOk;
}

void SignatureIndex::BuildIndex() {
  // The index: a table of at least twice as many slots as signatures, and
  // the filter.
  const uint32_t n = static_cast<uint32_t>(signatures_.size());
  const uint32_t table_bits =
      std::max<uint32_t>(4, std::bit_width(std::max<uint32_t>(n, 1) * 2 - 1));
  table_shift_ = 32 - table_bits;
  table_.assign(size_t{1} << table_bits, Slot{0, kNone});
  weak_set_.assign(size_t{1} << table_bits, kNoWeak);
  const uint32_t filter_bits = std::clamp<uint32_t>(
      std::bit_width(std::max<uint32_t>(n, 1) - 1) + 8, kMinFilterBits, kMaxFilterBits);
  filter_s1_mask_ = (1u << (filter_bits - 15)) - 1;
  filter_.assign(size_t{1} << (filter_bits + 1 - 5), 0);
  next_.assign(n, kNone);
  taken_.assign(n, 0);

  const uint32_t mask = (1u << table_bits) - 1;
  for (uint32_t i = n; i-- > 0;) {  // backwards, so each chain runs in the order made
    const uint32_t weak = signatures_[i].weak;
    uint32_t slot = SlotOf(weak);
    while (table_[slot].first != kNone && table_[slot].weak != weak) slot = (slot + 1) & mask;
    next_[i] = table_[slot].first;
    table_[slot] = {weak, i};
    weak_set_[slot] = weak;
    const uint32_t bit = Filter::Bit(weak, filter_s1_mask_);
    filter_[bit >> 5] |= 1u << (bit & 31);
  }
}

uint32_t SignatureIndex::First(uint32_t weak) {
  const uint32_t mask = static_cast<uint32_t>(table_.size()) - 1;
  for (uint32_t slot = SlotOf(weak);; slot = (slot + 1) & mask) {
    Slot& s = table_[slot];
    if (s.first == kNone) return kNone;
    if (s.weak != weak) continue;
    uint32_t i = s.first;
    while (i != kDrained && i != kNone && taken_[i]) i = next_[i];
    s.first = i == kNone ? kDrained : i;
    return s.first == kDrained ? kNone : s.first;
  }
}

uint32_t SignatureIndex::Next(uint32_t i) {
  uint32_t j = next_[i];
  while (j != kNone && taken_[j]) j = next_[j];
  next_[i] = j;
  return j;
}

uint32_t SignatureIndex::AtOffset(uint64_t old_offset) const {
  if (block_length_ == 0 || old_offset < region_offset_) return kNone;
  const uint64_t delta = old_offset - region_offset_;
  if (delta % block_length_ != 0) return kNone;
  const uint64_t i = delta / block_length_;
  return i < signatures_.size() ? static_cast<uint32_t>(i) : kNone;
}

}  // namespace vesk::delta
