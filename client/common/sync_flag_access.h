// Reads and changes of an inode record's sync-flag word that may meet.
//
// The close path marks a written file (kSyncDiffWanted) under the item's
// spin lock only, while directory listings read the same word under the
// tree lock to hide items. The word is unaligned in the packed record, so
// each of its four bytes goes through a relaxed atomic byte operation: a
// reader sees every byte either before or after a change, never a torn one.
// Writers still serialise on the item's spin lock.
#ifndef VESK_CLIENT_COMMON_SYNC_FLAG_ACCESS_H_
#define VESK_CLIENT_COMMON_SYNC_FLAG_ACCESS_H_

#include <atomic>
#include <cstdint>

#include "core/records.h"

namespace vesk::client {

inline uint8_t* SyncFlagBytes(const core::InodeRecord* r) {
  return reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(&r->sync_flags));
}

inline uint32_t LoadSyncFlags(const core::InodeRecord* r) {
  uint8_t* bytes = SyncFlagBytes(r);
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value |= uint32_t{std::atomic_ref<uint8_t>(bytes[i]).load(std::memory_order_relaxed)} << (8 * i);
  }
  return value;
}

inline void SetSyncFlags(core::InodeRecord* r, uint32_t bits) {
  uint8_t* bytes = SyncFlagBytes(r);
  for (int i = 0; i < 4; ++i) {
    const uint8_t part = static_cast<uint8_t>(bits >> (8 * i));
    if (part != 0) std::atomic_ref<uint8_t>(bytes[i]).fetch_or(part, std::memory_order_relaxed);
  }
}

inline void ClearSyncFlags(core::InodeRecord* r, uint32_t bits) {
  uint8_t* bytes = SyncFlagBytes(r);
  for (int i = 0; i < 4; ++i) {
    const uint8_t part = static_cast<uint8_t>(bits >> (8 * i));
    if (part != 0) {
      std::atomic_ref<uint8_t>(bytes[i]).fetch_and(static_cast<uint8_t>(~part),
                                                   std::memory_order_relaxed);
    }
  }
}

}  // namespace vesk::client

#endif  // VESK_CLIENT_COMMON_SYNC_FLAG_ACCESS_H_
