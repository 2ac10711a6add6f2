// The records inside one directory block.
//
// A directory's data is a run of blocks (the container's directory block
// size, 512 bytes as formatted) and each block is covered by records: every
// record's length reaches to the next record and the last one ends exactly
// at the end of its block, so no record crosses a block boundary. A used
// record (inode != 0) holds its 8-byte header and its UTF-16 name; an empty
// record (inode 0) is free space. Anything else is damage, and no walk
// trusts a record before ReadRecord has checked it.
#ifndef VESK_CORE_DIR_RECORDS_H_
#define VESK_CORE_DIR_RECORDS_H_

#include <cstdint>

#include "core/records.h"

namespace vesk::core {

inline constexpr uint8_t kDirEntryTypeFile = 1;
inline constexpr uint8_t kDirEntryTypeDirectory = 2;
inline constexpr uint32_t kDirEntryHeaderBytes = sizeof(DirEntryHeader);

// The longest name a record may hold: a 512-byte block holds one record of
// 8 + 2 * 252 bytes.
inline constexpr uint32_t kMaxNameUnits = 252;

// Bytes a record with a name of `name_units` needs.
constexpr uint32_t RecordBytesFor(uint32_t name_units) {
  return kDirEntryHeaderBytes + 2 * name_units;
}

enum class RecordState {
  kRecord,   // a used or empty record that lies wholly inside its block
  kEnd,      // inode 0 and length 0: the directory ends here
  kDamaged,  // any other: length odd, below a header or past the block; name past the record
};

// Reads and checks the record at offset `at` of a block of `block_size`
// bytes.
RecordState ReadRecord(const uint8_t* block, uint32_t block_size, uint32_t at,
                       DirEntryHeader* header);

// A copy of the used record at `record` for a caller: its header (record
// length as stored), its name, and a zero unit, in a block of
// 2 * name length + 10 bytes from malloc (the caller frees it with free).
// nullptr when no memory can be had.
DirEntryHeader* CopyRecord(const uint8_t* record);

}  // namespace vesk::core

#endif  // VESK_CORE_DIR_RECORDS_H_
