// Bitmap: an allocation map over a caller-owned bit array (in practice the
// mapped view of a container's bitmap file, so the bits persist with it).
//
// Bit i is bit (i % 8) of byte i / 8, least significant bit first; a set bit
// means "in use". The array holds ceil(bit_count / 8) bytes; the padding bits
// of the last byte are never set by this class.
//
// The class has no lock of its own: callers serialise every call on one map
// (the searches too: they advance a cached bound).
#ifndef VESK_CORE_BITMAP_BITMAP_H_
#define VESK_CORE_BITMAP_BITMAP_H_

#include <cstddef>
#include <cstdint>

namespace vesk::core {

class Bitmap {
 public:
  // The only failure answer of the searches.
  static constexpr uint32_t kNoRun = 0xFFFFFFFF;

  // Bytes needed to hold `bit_count` bits.
  static constexpr size_t BytesFor(uint32_t bit_count) {
    return (static_cast<size_t>(bit_count) + 7) / 8;
  }

  Bitmap() = default;

  // Describes `bits` (BytesFor(bit_count) bytes) from now on. The bits are
  // left as they are. bit_count may be 0 (an empty map finds nothing).
  void Bind(uint8_t* bits, uint32_t bit_count);

  uint32_t bit_count() const { return bit_count_; }
  const uint8_t* bits() const { return bits_; }

  // Clears every byte of the array, padding bits included.
  void ClearAll();

  // Sets or clears bits first .. first + count - 1. A range that does not lie
  // wholly inside the map changes nothing and answers false.
  bool SetRun(uint32_t first, uint32_t count);
  bool ClearRun(uint32_t first, uint32_t count);

  // True when bit `index` is set; false outside the map.
  bool Test(uint32_t index) const;

  // True when every bit of the range is clear (false outside the map).
  bool IsRunClear(uint32_t first, uint32_t count) const;

  // The first index of `count` consecutive clear bits. Runs that start at or
  // after `hint` come first, lowest start first; when none does, the search
  // wraps to the start of the map and answers the lowest run that starts
  // below `hint`. So hint 0 answers the lowest run of the whole map. A hint at
  // or past the end counts as 0. count 0 or no such run: kNoRun.
  uint32_t FindClearRun(uint32_t count, uint32_t hint) const;

  // FindClearRun, then sets the bits of the run found.
  uint32_t FindClearRunAndSet(uint32_t count, uint32_t hint);

  // The highest set bit, or kNoRun when no bit is set.
  uint32_t HighestSetBit() const;

  // The number of set bits.
  uint32_t CountSet() const;

 private:
  // The 64 bits of word `word_index` (bits word_index * 64 ...), padding
  // beyond the array read as zero.
  uint64_t LoadWord(uint32_t word_index) const;
  // First index in [from, end) whose bit equals `set`, or end.
  uint32_t FindNext(uint32_t from, uint32_t end, bool set) const;
  // Lowest start s with from <= s and s + count <= end of a clear run.
  uint32_t FindRunIn(uint32_t from, uint32_t end, uint32_t count) const;
  void FillRun(uint32_t first, uint32_t count, bool set);

  uint8_t* bits_ = nullptr;
  uint32_t bit_count_ = 0;
  // Every bit below this index is set, so no run starts there. It only
  // moves down when bits are cleared, and searches move it up, which keeps
  // the common "lowest free entry" search from rescanning a full prefix.
  mutable uint32_t low_water_ = 0;
};

}  // namespace vesk::core

#endif  // VESK_CORE_BITMAP_BITMAP_H_
