// Reads and changes of an inode record's sync-flag word and flag word.
//
// Who touches the words, and under what:
// - The close path marks a written file (kSyncDiffWanted, and a new file's
//   create bits; in the flag word, the data to send) under the item's spin
//   lock only; the diff build clears the mark under the same spin lock.
// - Directory listings, the request handlers, the tree merge, the queue and
//   the transfers read and change the same words under the tree lock, under
//   the spin lock, or under neither.
// So no one lock guards the words, and every access of a record that another
// thread can reach goes through these helpers, never through the field:
// each of a word's four bytes is a relaxed atomic byte (the word is
// unaligned in the packed record, and its stored form stays as it is). A
// reader sees each bit either before or after a change; a set or clear of
// some bits never loses a concurrent set or clear of others. A test of a bit
// followed by its change is one step only under the item's spin lock.
#ifndef VESK_CLIENT_COMMON_SYNC_FLAG_ACCESS_H_
#define VESK_CLIENT_COMMON_SYNC_FLAG_ACCESS_H_

#include <atomic>
#include <cstdint>

#include "core/records.h"

namespace vesk::client {

// Byte-wise relaxed atomic access of a 32-bit word of a packed record.
inline uint8_t* RecordWordBytes(const uint32_t* word) {
  return reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(word));
}

inline uint32_t LoadRecordWord(const uint32_t* word) {
  uint8_t* bytes = RecordWordBytes(word);
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value |= uint32_t{std::atomic_ref<uint8_t>(bytes[i]).load(std::memory_order_relaxed)} << (8 * i);
  }
  return value;
}

inline void SetRecordWordBits(uint32_t* word, uint32_t bits) {
  uint8_t* bytes = RecordWordBytes(word);
  for (int i = 0; i < 4; ++i) {
    const uint8_t part = static_cast<uint8_t>(bits >> (8 * i));
    if (part != 0) std::atomic_ref<uint8_t>(bytes[i]).fetch_or(part, std::memory_order_relaxed);
  }
}

inline void ClearRecordWordBits(uint32_t* word, uint32_t bits) {
  uint8_t* bytes = RecordWordBytes(word);
  for (int i = 0; i < 4; ++i) {
    const uint8_t part = static_cast<uint8_t>(bits >> (8 * i));
    if (part != 0) {
      std::atomic_ref<uint8_t>(bytes[i]).fetch_and(static_cast<uint8_t>(~part),
                                                   std::memory_order_relaxed);
    }
  }
}

// Replaces the whole word; bits changed meanwhile by another thread may be
// overwritten, so this is for records that are being made or re-made.
inline void StoreRecordWord(uint32_t* word, uint32_t value) {
  uint8_t* bytes = RecordWordBytes(word);
  for (int i = 0; i < 4; ++i) {
    std::atomic_ref<uint8_t>(bytes[i]).store(static_cast<uint8_t>(value >> (8 * i)),
                                             std::memory_order_relaxed);
  }
}

inline uint32_t LoadSyncFlags(const core::InodeRecord* r) { return LoadRecordWord(&r->sync_flags); }
inline void SetSyncFlags(core::InodeRecord* r, uint32_t bits) {
  SetRecordWordBits(&r->sync_flags, bits);
}
inline void ClearSyncFlags(core::InodeRecord* r, uint32_t bits) {
  ClearRecordWordBits(&r->sync_flags, bits);
}
inline void StoreSyncFlags(core::InodeRecord* r, uint32_t value) {
  StoreRecordWord(&r->sync_flags, value);
}

inline uint32_t LoadFlagWord(const core::InodeRecord* r) { return LoadRecordWord(&r->flag_word); }
inline void SetFlagWordBits(core::InodeRecord* r, uint32_t bits) {
  SetRecordWordBits(&r->flag_word, bits);
}
inline void ClearFlagWordBits(core::InodeRecord* r, uint32_t bits) {
  ClearRecordWordBits(&r->flag_word, bits);
}
inline void StoreFlagWord(core::InodeRecord* r, uint32_t value) {
  StoreRecordWord(&r->flag_word, value);
}

}  // namespace vesk::client

#endif  // VESK_CLIENT_COMMON_SYNC_FLAG_ACCESS_H_
