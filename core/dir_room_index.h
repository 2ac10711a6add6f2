// Where a large directory has room for a new record, kept in memory so that
// an add need not walk every record: for each block of the directory (in
// chain order) the largest record that could be placed in it, in a max-tree.
// The block it names is the first block a walk would find room in, and the
// add still picks the first record with room inside that block, so records
// land exactly where a walk would put them (same bytes on disk).
//
// An index is valid for a directory whose chain (first entry, last entry,
// length), change counter and the directory cache's epoch match its stamp;
// the kernel's adds and deletes report the one block they changed, anything
// else makes the stamp differ and the directory is indexed again when next
// added to. Only directories of more than kMinIndexedBlocks blocks are
// indexed, at most kMaxIndexedDirectories of them.
#ifndef VESK_CORE_DIR_ROOM_INDEX_H_
#define VESK_CORE_DIR_ROOM_INDEX_H_

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/records.h"
#include "util/thread_annotations.h"

namespace vesk::core {

class Container;

class DirRoomIndex {
 public:
  static constexpr uint32_t kMinIndexedBlocks = 8;
  static constexpr size_t kMaxIndexedDirectories = 256;

  enum class Fit {
    kUnknown,  // not indexed: the caller walks the directory
    kBlock,    // *data_block is the first block with room
    kNone,     // no block has room: the directory grows
  };

  // The first block of directory `n` (record `r`) with room for `needed`
  // bytes. Indexes the directory when it is large enough and sound.
  Fit FirstFit(const Container& c, uint32_t n, const InodeRecord& r, uint32_t needed,
               uint32_t* data_block);

  // The kernel changed records of `data_block` of directory `n` (an add or a
  // delete moving the change counter by one from `counter_before`), or
  // appended `data_block` to its chain (`grown`). `r` is the record after.
  void Changed(const Container& c, uint32_t n, const InodeRecord& r, uint32_t counter_before,
               uint32_t data_block, bool grown);

  // Drops the index of directory `n`, or every index.
  void Forget(uint32_t n);
  void Clear();

  // Switches indexing off (and back on) for the whole process, so tests can
  // set the walk's placement beside the index's.
  static void SetEnabled(bool enabled);

 private:
  struct Stamp {
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t count = 0;
    uint32_t change_counter = 0;
    uint64_t epoch = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Directory {
    Stamp stamp;
    std::vector<uint32_t> blocks;                  // data blocks in chain order
    std::unordered_map<uint32_t, uint32_t> where;  // data block -> position
    std::vector<uint16_t> tree;                    // max-tree, leaves from `leaves`
    uint32_t leaves = 0;
    uint64_t used = 0;
  };

  static Stamp StampOf(const InodeRecord& r);
  bool Build(const Container& c, const InodeRecord& r, Directory* d);
  static void SetRoom(Directory* d, uint32_t position, uint16_t room);

  Mutex mutex_;
  std::unordered_map<uint32_t, Directory> directories_ GUARDED_BY(mutex_);
  uint64_t clock_ GUARDED_BY(mutex_) = 0;
};

// The largest record that could be placed in a directory block: a free
// record whole, or the tail of a used record past its own bytes. 0 when the
// block is damaged (and *sound is set false).
uint16_t BlockRoom(const uint8_t* block, uint32_t block_size, bool* sound);

}  // namespace vesk::core

#endif  // VESK_CORE_DIR_ROOM_INDEX_H_
