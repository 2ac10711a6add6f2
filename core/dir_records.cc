/*
 * Checks a record header at an offset in a directory block, and hands out malloc'd copies of used
 * records that end in a zero unit. ReadRecord is the gate every walk passes before it trusts a
 * record's length or name.
 */
#include "core/dir_records.h"

#include <cstdlib>
#include <cstring>

namespace vesk::core {

RecordState ReadRecord(const uint8_t* block, uint32_t block_size, uint32_t at,
                       DirEntryHeader* header) {
  // The offset is tested first, so `block_size - at` cannot wrap below zero.
  if (at >= block_size || block_size - at < kDirEntryHeaderBytes) return RecordState::kDamaged;
  std::memcpy(header, block + at, sizeof(*header));
  // The end marker is recognised before the length checks, which would otherwise call its zero
  // length damage.
  if (header->inode == 0 && header->record_length == 0) return RecordState::kEnd;
  // Every valid length is 8 + 2 * n, so records start at even offsets.
  if (header->record_length < kDirEntryHeaderBytes || header->record_length % 2 != 0) {
    return RecordState::kDamaged;
  }
  if (header->record_length > block_size - at) return RecordState::kDamaged;
  // Only used records must hold their name; an empty record's name_length is never looked at.
  if (header->inode != 0 && RecordBytesFor(header->name_length) > header->record_length) {
    return RecordState::kDamaged;
  }
  return RecordState::kRecord;
}

DirEntryHeader* CopyRecord(const uint8_t* record) {
  DirEntryHeader header;
  std::memcpy(&header, record, sizeof(header));
  const size_t name_bytes = size_t{header.name_length} * 2;
  // The copy holds the header, the name and 2 bytes for a zero unit, not the record's slack: a
  // 3-unit name gives 8 + 6 + 2 = 16 bytes.
  auto* copy = static_cast<uint8_t*>(std::malloc(kDirEntryHeaderBytes + name_bytes + 2));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, record, kDirEntryHeaderBytes + name_bytes);
  copy[kDirEntryHeaderBytes + name_bytes] = 0;
  copy[kDirEntryHeaderBytes + name_bytes + 1] = 0;
  return reinterpret_cast<DirEntryHeader*>(copy);
}

}  // namespace vesk::core
