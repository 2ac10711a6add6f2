// Directories: the chain of directory blocks of a directory inode, and the
// changes made to it: add and delete of an entry, the rewrite of "." and
// ".." when a directory moves, and the removal of entries the consistency
// check finds dangling.
//
// Every function here checks each record it walks (dir_records.h). A damaged
// record ends the call with kVeskError before anything is written: no walk
// can loop, read past its block, or "repair" what it cannot trust. Callers
// hold the container's exclusive lock (or the container alone).
#ifndef VESK_CORE_DIRECTORY_H_
#define VESK_CORE_DIRECTORY_H_

#include <cstdint>
#include <vector>

#include "core/container.h"
#include "core/records.h"
#include "util/result_code.h"

namespace vesk::core {

// The record of directory inode `n` (allocated, attribute 0x10), or nullptr.
InodeRecord* DirectoryInode(Container& c, uint32_t n);

// The directory data blocks of `r` in chain order: exactly address_count
// entries, each link and block inside its table. False (and `blocks`
// unspecified) for a broken chain.
bool DirectoryBlocks(const Container& c, const InodeRecord& r, std::vector<uint32_t>* blocks);

// Adds `entry` (header followed by its name) to directory `dir`. The record
// length is computed from the name; the caller's is ignored. Names of 1 to
// kMaxNameUnits units, inode != 0, type 1 or 2. The first record with room
// takes it (an empty record as it is, or the slack behind a used record);
// else the directory grows by one block. kVeskNoMoreBlocks when it cannot
// grow. The change counter counts up after a write and after a failed
// growth, never for refused input or damage.
[[nodiscard]] ResultCode AddDirectoryEntry(Container& c, uint32_t dir, const DirEntryHeader* entry);

// Removes the first entry naming inode `inode`: a record that starts a
// block is emptied, any other is merged into the record before it.
// kVeskError, with nothing changed, when no record names it.
[[nodiscard]] ResultCode DeleteDirectoryEntry(Container& c, uint32_t dir, uint32_t inode);

// Points "." of directory `dir` at itself and ".." at `parent`.
[[nodiscard]] ResultCode SetParentDirectory(Container& c, uint32_t dir, uint32_t parent);

// Removes every used record of `r` other than "." and ".." (the first two
// records of the first block) for which keep(inode) is false; blocks with a
// damaged record are left alone. Answers the number removed. Container held
// alone.
template <typename Keep>
uint32_t RemoveEntriesUnless(Container& c, InodeRecord* r, Keep&& keep);

// One removal for RemoveEntriesUnless: the record at `at` of `block`,
// `previous` the offset of the record before it in the block (or
// UINT32_MAX), with the directory's counters.
void RemoveRecordAt(InodeRecord* r, uint8_t* block, uint32_t at, uint32_t previous);

}  // namespace vesk::core

#include "core/dir_records.h"

namespace vesk::core {

template <typename Keep>
uint32_t RemoveEntriesUnless(Container& c, InodeRecord* r, Keep&& keep) {
  std::vector<uint32_t> blocks;
  if (!DirectoryBlocks(c, *r, &blocks)) return 0;
  const uint32_t block_size = c.figures.dir_block_size;
  uint32_t removed = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    uint8_t* block = c.dir_block(blocks[b]);
    // Check the whole block before changing any of it.
    bool sound = true;
    for (uint32_t at = 0; at < block_size && sound;) {
      DirEntryHeader h;
      sound = ReadRecord(block, block_size, at, &h) == RecordState::kRecord;
      at += h.record_length;
    }
    if (!sound) continue;
    uint32_t previous = UINT32_MAX;
    uint32_t index = 0;
    for (uint32_t at = 0; at < block_size; ++index) {
      DirEntryHeader h;
      ReadRecord(block, block_size, at, &h);
      const bool dot_entry = b == 0 && index < 2;
      if (h.inode != 0 && !dot_entry && !keep(h.inode)) {
        RemoveRecordAt(r, block, at, previous);
        ++removed;
        if (previous != UINT32_MAX) {
          at = previous;  // merged: walk on from the grown record
          DirEntryHeader grown;
          ReadRecord(block, block_size, at, &grown);
          at += grown.record_length;
          continue;
        }
      }
      previous = at;
      at += h.record_length;
    }
  }
  return removed;
}

}  // namespace vesk::core

#endif  // VESK_CORE_DIRECTORY_H_
