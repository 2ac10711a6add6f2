/*
 * Keeps a map of bits over bytes that the caller owns, with bit i in byte i / 8 at position i % 8,
 * and finds runs of clear bits in it. Searches read 64-bit words through LoadWord and scan them
 * with FindNext; FindRunIn builds runs out of those scans, and FindClearRun chooses where to
 * start. low_water_ is a point below which every bit is known to be set: ClearRun lowers it and
 * FindClearRun moves it up. The class takes no lock of its own.
 */
#include "core/bitmap/bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vesk::core {

// Words are assembled from bytes in memory order, which equals the bit order
// (LSB first) only on a little-endian machine.
static_assert(std::endian::native == std::endian::little);

void Bitmap::Bind(uint8_t* bits, uint32_t bit_count) {
  bits_ = bits;
  // With no bytes the map has 0 bits, so every range check fails and every search answers kNoRun.
  bit_count_ = bits == nullptr ? 0 : bit_count;
  low_water_ = 0;
}

void Bitmap::ClearAll() {
  if (bits_ != nullptr) std::memset(bits_, 0, BytesFor(bit_count_));
  low_water_ = 0;
}

bool Bitmap::SetRun(uint32_t first, uint32_t count) {
  // first is checked first, so the count check cannot overflow: with 100 bits, first 90 and count
  // 11 are refused.
  if (first > bit_count_ || count > bit_count_ - first) return false;
  FillRun(first, count, true);
  return true;
}

bool Bitmap::ClearRun(uint32_t first, uint32_t count) {
  if (first > bit_count_ || count > bit_count_ - first) return false;
  FillRun(first, count, false);
  if (count > 0) low_water_ = std::min(low_water_, first);
  return true;
}

bool Bitmap::Test(uint32_t index) const {
  if (index >= bit_count_) return false;
  return (bits_[index / 8] >> (index % 8)) & 1;
}

bool Bitmap::IsRunClear(uint32_t first, uint32_t count) const {
  if (first > bit_count_ || count > bit_count_ - first) return false;
  // FindNext answers `end` when no set bit lies in range, so a clear run yields exactly first +
  // count.
  return FindNext(first, first + count, true) == first + count;
}

uint32_t Bitmap::FindClearRun(uint32_t count, uint32_t hint) const {
  if (count == 0 || count > bit_count_) return kNoRun;
  if (hint >= bit_count_) hint = 0;
  // Moving low_water_ up to the first clear bit lets later searches skip the set prefix; this
  // changes a member inside a const method.
  low_water_ = FindNext(low_water_, bit_count_, false);
  // With the hint at or below the mark, one scan from the mark to the end covers everything.
  if (hint <= low_water_) return FindRunIn(low_water_, bit_count_, count);
  uint32_t found = FindRunIn(hint, bit_count_, count);
  if (found != kNoRun) return found;
  // Wrap: runs that start below the hint may reach past it.
  uint64_t end = std::min<uint64_t>(bit_count_, uint64_t{hint} - 1 + count);
  return FindRunIn(low_water_, static_cast<uint32_t>(end), count);
}

uint32_t Bitmap::FindClearRunAndSet(uint32_t count, uint32_t hint) {
  uint32_t first = FindClearRun(count, hint);
  if (first != kNoRun) FillRun(first, count, true);
  return first;
}

uint32_t Bitmap::HighestSetBit() const {
  if (bit_count_ == 0) return kNoRun;
  // Walks from the last word down; `word-- > 0` stops after word 0 without wrapping.
  for (uint32_t word = (bit_count_ - 1) / 64 + 1; word-- > 0;) {
    uint64_t w = LoadWord(word);
    uint32_t base = word * 64;
    // Bits past bit_count_ in the last word are masked off: with 70 bits, only the low 6 bits of
    // word 1 count.
    if (bit_count_ - base < 64) w &= (uint64_t{1} << (bit_count_ - base)) - 1;
    if (w != 0) return base + 63 - static_cast<uint32_t>(std::countl_zero(w));
  }
  return kNoRun;
}

uint32_t Bitmap::CountSet() const {
  uint32_t total = 0;
  for (uint32_t word = 0; uint64_t{word} * 64 < bit_count_; ++word) {
    uint64_t w = LoadWord(word);
    uint32_t base = word * 64;
    if (bit_count_ - base < 64) w &= (uint64_t{1} << (bit_count_ - base)) - 1;
    total += static_cast<uint32_t>(std::popcount(w));
  }
  return total;
}

uint64_t Bitmap::LoadWord(uint32_t word_index) const {
  size_t byte = size_t{word_index} * 8;
  // The last word may be short; only the bytes inside the map are copied, and the rest stay 0.
  size_t available = BytesFor(bit_count_) - byte;
  uint64_t w = 0;
  std::memcpy(&w, bits_ + byte, std::min<size_t>(8, available));
  return w;
}

uint32_t Bitmap::FindNext(uint32_t from, uint32_t end, bool set) const {
  while (from < end) {
    uint32_t word = from / 64;
    uint64_t w = LoadWord(word);
    // Inverting turns a search for clear bits into a search for set ones; the shift then drops the
    // bits below `from`.
    if (!set) w = ~w;
    w &= ~uint64_t{0} << (from % 64);
    if (w != 0) {
      uint64_t found = uint64_t{word} * 64 + static_cast<uint32_t>(std::countr_zero(w));
      // Inverted padding past the map reads as clear, so a hit beyond `end` is clamped to `end`.
      return found < end ? static_cast<uint32_t>(found) : end;
    }
    uint64_t next = (uint64_t{word} + 1) * 64;
    if (next >= end) break;
    from = static_cast<uint32_t>(next);
  }
  return end;
}

uint32_t Bitmap::FindRunIn(uint32_t from, uint32_t end, uint32_t count) const {
  uint32_t start = from;
  while (start < end) {
    start = FindNext(start, end, false);
    // A remaining span shorter than count cannot hold the run.
    if (end - start < count) return kNoRun;
    // Looks for a set bit inside the candidate; if one is found, the search restarts just after
    // it.
    uint32_t blocker = FindNext(start, start + count, true);
    if (blocker == start + count) return start;
    start = blocker + 1;
  }
  return kNoRun;
}

void Bitmap::FillRun(uint32_t first, uint32_t count, bool set) {
  // Leading bits up to a byte boundary, whole bytes, trailing bits.
  while (count > 0 && first % 8 != 0) {
    uint8_t mask = static_cast<uint8_t>(1u << (first % 8));
    bits_[first / 8] = set ? (bits_[first / 8] | mask) : (bits_[first / 8] & ~mask);
    ++first;
    --count;
  }
  if (count >= 8) {
    // Whole bytes in one call: first 3 and count 20 give 5 single bits, one byte for bits 8–15,
    // then 7 bits.
    std::memset(bits_ + first / 8, set ? 0xFF : 0x00, count / 8);
    first += count / 8 * 8;
    count %= 8;
  }
  while (count > 0) {
    uint8_t mask = static_cast<uint8_t>(1u << (first % 8));
    bits_[first / 8] = set ? (bits_[first / 8] | mask) : (bits_[first / 8] & ~mask);
    ++first;
    --count;
  }
}

}  // namespace vesk::core
