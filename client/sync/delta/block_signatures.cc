#include "client/sync/delta/block_signatures.h"

#include <algorithm>
#include <bit>
#include <new>
#include <system_error>
#include <thread>

#include "client/sync/delta/block_weak_hash.h"
#include "platform/crash_guard.h"

namespace vesk::delta {

namespace {

// Reads of whole blocks, so a block never straddles two reads.
constexpr size_t kPiece = 64 << 10;

size_t PieceLength(uint32_t block_length) {
  return std::max<size_t>(block_length, kPiece / block_length * block_length);
}

struct SignedBlocks {
  ResultCode rc = kVeskOk;
  uint64_t count = 0;  // blocks signed, from the first on
  bool ran = false;    // false: the work is still to be done
};

// Signs blocks [first, first + count) of the region into out[0, count),
// until a read fails or the old file does not hold a whole block.
SignedBlocks SignBlocks(BlockSource& old_file, uint64_t region_offset, uint64_t first,
                        uint64_t count, uint32_t block_length, ScratchBuffer* piece,
                        BlockSignature* out) {
  SignedBlocks result;
  result.ran = true;
  const uint64_t per_piece = PieceLength(block_length) / block_length;
  while (result.count < count) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(per_piece, count - result.count) * block_length);
    const uint64_t offset = region_offset + (first + result.count) * block_length;
    size_t got = 0;
    result.rc = old_file.Read(offset, piece->data(), want, &got);
    if (result.rc != kVeskOk) return result;
    for (size_t at = 0; at + block_length <= got; at += block_length) {
      const uint8_t* block = piece->data() + at;
      out[result.count++] = {offset + at, BlockWeakHash(block, block_length),
                             HeadOf(block, block_length)};
    }
    if (got < want) return result;  // the old file ended early
  }
  return result;
}

}  // namespace

ResultCode SignatureIndex::Build(BlockSource& old_file, uint64_t region_offset,
                                 uint64_t region_length, uint32_t block_length, unsigned threads) {
  signatures_.clear();
  block_length_ = block_length;
  region_offset_ = region_offset;
  if (block_length == 0 || region_length / block_length >= kDrained) {
    BuildIndex();  // an empty index, still safe to ask
    return kVeskError;
  }
  if (!piece_.Reserve(PieceLength(block_length))) {
    BuildIndex();
    return kVeskNoMoreMemory;
  }
  const uint64_t count = region_length / block_length;
  signatures_.resize(static_cast<size_t>(count));
  const uint64_t parts = std::clamp<uint64_t>(threads, 1, std::max<uint64_t>(count, 1));
  const uint64_t per_part = (count + parts - 1) / std::max<uint64_t>(parts, 1);
  std::vector<SignedBlocks> results(static_cast<size_t>(parts));
  auto first_of = [&](uint64_t part) { return std::min(part * per_part, count); };
  auto sign = [&](uint64_t part, ScratchBuffer* piece) {
    const uint64_t first = first_of(part);
    results[part] = SignBlocks(old_file, region_offset, first, first_of(part + 1) - first,
                               block_length, piece, signatures_.data() + first);
  };

  // Parts 1 on go to helper threads; a helper that cannot start, or whose
  // part ends in a fault, leaves it to this thread, whose guard meets the
  // fault as a one-thread build would.
  std::vector<std::thread> helpers;
  helpers.reserve(static_cast<size_t>(parts - 1));
  for (uint64_t part = 1; part < parts; ++part) {
    try {
      helpers.emplace_back([&sign, part, piece_length = PieceLength(block_length)] {
        ScratchBuffer piece;
        if (!piece.Reserve(piece_length)) return;
        (void)platform::ContainFaults([&] {
          try {
            sign(part, &piece);
          } catch (const std::bad_alloc&) {
          }
        });
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  // A fault on this thread would otherwise jump past the helpers and leave
  // them writing into the signatures: it lands here, and they are joined.
  const bool ran = platform::ContainFaults([&] { sign(0, &piece_); });
  for (std::thread& helper : helpers) helper.join();
  if (!ran) {
    signatures_.clear();
    BuildIndex();
    return kVeskError;
  }

  uint64_t signed_count = 0;
  ResultCode rc = kVeskOk;
  for (uint64_t part = 0; part < parts; ++part) {
    if (!results[part].ran) sign(part, &piece_);
    const SignedBlocks& r = results[part];
    signed_count += r.count;
    if (r.rc != kVeskOk) {
      rc = r.rc;
      break;
    }
    if (r.count < first_of(part + 1) - first_of(part)) break;  // the old file ended early
  }
  signatures_.resize(static_cast<size_t>(signed_count));
  BuildIndex();
  return rc;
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
