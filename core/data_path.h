// The file data path: moving bytes between callers and the data file
// (".fdt") through an inode's address chain and the sector cipher.
//
// Data lies in 512-byte sectors, each enciphered on its own from the fixed
// vector, so any sector can be read or written alone. A byte range of an
// inode maps to data blocks block by block; a master block whose data lives
// in the linked diff inode (kAdInDiff) is read from container 1.
//
// Invariants kept here:
//  - a caller's buffer is never changed by a write (enciphering works on a
//    copy);
//  - bytes of a file that were never written read as zeros: a write beyond
//    the size first zeroes the gap from the old size, and a data block newly
//    given to an entry inside the file is zeroed where the write does not
//    cover it;
//  - a block of the range whose entry is missing from the chain fails the
//    call with kVeskBlockInvalid; nothing is ever read from data block 0.
//
// Every function runs inside the export frame: the caller holds container
// `c`'s lock (shared to read, exclusive to write). Reads of a master also take
// container 1's shared lock while they look at the diff inode, so the lock
// order is always container 0, then container 1.
#ifndef VESK_CORE_DATA_PATH_H_
#define VESK_CORE_DATA_PATH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/container.h"
#include "core/export_frame.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::core {

inline constexpr uint32_t kDataSectorSize = 512;

// True when the handle would really encipher (keyed and switched on).
bool CipherActive(const CipherHandle* handle);
// Enciphers or deciphers length / 512 whole sectors of `buffer` in place.
[[nodiscard]] ResultCode EncipherSectors(uint8_t* buffer, size_t length, CipherHandle* handle);
[[nodiscard]] ResultCode DecipherSectors(uint8_t* buffer, size_t length, CipherHandle* handle);

// Positioned read from the data file; `offset` on a sector boundary. With
// `decipher`, whole sectors are deciphered in the caller's buffer and a
// partial last sector through a bounce buffer.
[[nodiscard]] ResultCode ReadSectors(Container& c, uint64_t offset, size_t length, uint8_t* buffer,
                                     bool decipher, CipherHandle* handle);
// Positioned write of whole sectors; with `encipher` the bytes written are an
// enciphered copy of `buffer`, which is left as it was.
[[nodiscard]] ResultCode WriteSectors(Container& c, uint64_t offset, size_t length,
                                      const uint8_t* buffer, bool encipher, CipherHandle* handle);
// Writes `length` (whole sectors) zero bytes, enciphered as data would be.
[[nodiscard]] ResultCode WriteZeroSectors(Container& c, uint64_t offset, size_t length,
                                          bool encipher, CipherHandle* handle);

// The address entry of file block `b` of `r`, or 0 when the chain has no
// entry that carries that block number. Writes nothing, so readers under
// the shared lock may call it together.
uint32_t FindBlockEntry(Container& c, const InodeRecord* r, uint32_t b);

// Adds `delta` to the superblock's dirty block count (kept within 0..65535).
void AdjustDirtyCount(Container& c, int64_t delta);

// The diff inode a master's reads fall through to, with container 1's shared
// lock held for as long as the view lives. Empty for container 1, for an
// inode without a diff link, or when the diff inode is gone.
class DiffView {
 public:
  DiffView(Container& c, const InodeRecord* r);
  DiffView() = default;  // no diff inode: reads see only the inode's own blocks
  DiffView(const DiffView&) = delete;
  DiffView& operator=(const DiffView&) = delete;

  Container* container() const { return container_; }
  InodeRecord* record() const { return record_; }

 private:
  std::optional<ContainerLock> lock_;
  Container* container_ = nullptr;
  InodeRecord* record_ = nullptr;
};

// Where the data of one file block lies.
struct BlockSource {
  Container* container = nullptr;
  uint32_t data_block = 0;
};

// The data block that holds file block `b` of `r`: its own, else the diff
// inode's. kVeskBlockInvalid when the chain has no entry for `b`, kVeskError
// when neither inode has data for it.
[[nodiscard]] ResultCode LocateBlock(Container& c, InodeRecord* r, const DiffView& diff, uint32_t b,
                                     BlockSource* out);

// The inode read: up to `length` bytes at `offset`, cut to the size. *done is
// the number of bytes copied; a read at or past the size copies nothing.
[[nodiscard]] ResultCode ReadInodeData(Container& c, InodeRecord* r, uint64_t offset,
                                       uint32_t length, uint8_t* buffer, bool decipher,
                                       CipherHandle* handle, uint32_t* done);

struct WriteOptions {
  bool encipher = false;
  CipherHandle* handle = nullptr;
  bool mark_dirty = false;
};

// The inode write: `length` bytes at `offset` of inode `n` (record `r`),
// growing the chain and the size. A master first takes its own copy of
// blocks of the range that live in the diff inode. *done is the number of
// the caller's bytes written. Exclusive lock.
[[nodiscard]] ResultCode WriteInodeData(Container& c, uint32_t n, InodeRecord* r, uint64_t offset,
                                        uint32_t length, const uint8_t* buffer,
                                        const WriteOptions& options, uint32_t* done);

// Gives the master entry `entry` (file block `b`, kAdInDiff) a data block of
// its own holding the diff inode's block (copied as stored), then clears
// kAdInDiff and kAdRemote. On failure the entry is left as it was.
// `scratch` holds one file block. Exclusive lock on `c`.
[[nodiscard]] ResultCode TakeBackFromDiff(Container& c, uint32_t n, uint32_t entry,
                                          const DiffView& diff, uint8_t* scratch);

// The entry's own data block, or 0 when it has none (or `entry` is not an
// entry of the table).
uint32_t OwnDataBlock(const Container& c, uint32_t entry);

// The inode number of `record` when it points at an allocated record of
// c's inode table (as handed out by a load), else kNoInode.
uint32_t StoredInodeNumber(const Container& c, const InodeRecord* record);

// Calls fn(entry_index, FileAdEntry*) for each entry of a file's chain, from
// the first along next links; stops at a link outside the table and after
// the record's address count. fn answers false to stop.
template <typename Fn>
void ForEachChainEntry(Container& c, const InodeRecord* r, Fn&& fn) {
  uint32_t entry = r->first_address;
  for (uint32_t step = 0; step < r->address_count && c.ValidFileAd(entry); ++step) {
    FileAdEntry* e = c.file_ad(entry);
    const uint32_t next = e->next;
    if (!fn(entry, e) || next == entry) return;
    entry = next;
  }
}

// A heap buffer of one file block.
std::unique_ptr<uint8_t[]> BlockBuffer(const Container& c);

}  // namespace vesk::core

#endif  // VESK_CORE_DATA_PATH_H_
