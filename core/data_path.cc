/*
 * Moves an inode's bytes between callers and the container's data file sector by sector,
 * enciphering or deciphering each whole sector when a cipher handle is active. ReadInodeData and
 * WriteInodeData split a range into a partial head sector, whole middle sectors and a partial
 * tail, so the sector helpers only see aligned offsets. Each file block is found through the
 * inode's address entries. When container 0's entry has no data block of its own, LocateBlock
 * falls back to the block of the diff inode in container 1, which DiffView holds under a shared
 * lock. Writes give empty entries fresh zero-filled blocks, first take back blocks held in the
 * diff, and add newly dirtied entries to the super block's count.
 */
#include "core/data_path.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/allocator.h"
#include "core/diff_link.h"
#include "core/inode_ops.h"

namespace vesk::core {
namespace {

// Used as a mask: offset & kSectorMask is the byte within a sector, and offset & ~kSectorMask is
// the sector's start.
constexpr uint64_t kSectorMask = kDataSectorSize - 1;
// Enciphered copies and zero runs are written in pieces of this size.
constexpr size_t kCopyChunk = 256 * 1024;

bool IsDirectory(const InodeRecord* r) { return (r->attributes & kAttributeDirectory) != 0; }

// Writes the inode's byte ranges block by block for one WriteInodeData call.
class RangeWriter {
 public:
  // size_before is the byte count below which a partial sector keeps the file's existing bytes.
  // Everything at or past it reads as zeros when patched.
  RangeWriter(Container& c, uint32_t n, InodeRecord* r, const DiffView& diff,
              const WriteOptions& options, uint64_t size_before)
      : c_(c),
        n_(n),
        r_(r),
        diff_(diff),
        options_(options),
        size_before_(size_before),
        block_size_(c.figures.file_block_size) {}

  // The number of entries this writer switched to dirty. The caller adds it to the super block's
  // dirty count.
  int dirty_marked() const { return dirty_marked_; }

  // Writes `length` bytes at `offset` from `source` (zeros when null).
  // *done counts the bytes written.
  [[nodiscard]] ResultCode WriteRange(uint64_t offset, uint64_t length, const uint8_t* source,
                                      uint64_t* done) {
    *done = 0;
    const uint64_t end = offset + length;
    uint64_t pos = offset;
    // With sectors of S bytes, offset S + 10 and length 20 give sector = S and n = min(S + 30, 2S)
    // - (S + 10) = 20. The whole range is patched within one sector and pos reaches end.
    if ((pos & kSectorMask) != 0 || end - pos < kDataSectorSize) {
      const uint64_t sector = pos & ~kSectorMask;
      const uint64_t n = std::min<uint64_t>(end, sector + kDataSectorSize) - pos;
      ResultCode rc = PatchSector(sector, static_cast<uint32_t>(pos - sector), source,
                                  static_cast<uint32_t>(n));
      if (rc != kVeskOk) return rc;
      pos += n;
      *done += n;
    }
    // For offset 10 and length 2S, the head covers [10, S), the middle [S, 2S) and the tail [2S,
    // 2S + 10).
    const uint64_t middle_end = end & ~kSectorMask;
    if (pos < middle_end) {
      ResultCode rc =
          WriteBlocks(pos, middle_end - pos, source == nullptr ? nullptr : source + (pos - offset));
      if (rc != kVeskOk) return rc;
      *done += middle_end - pos;
      pos = middle_end;
    }
    if (pos < end) {
      ResultCode rc = PatchSector(pos, 0, source == nullptr ? nullptr : source + (pos - offset),
                                  static_cast<uint32_t>(end - pos));
      if (rc != kVeskOk) return rc;
      *done += end - pos;
    }
    return kVeskOk;
  }

 private:
  // Reads the sector at `sector` as the file holds it (zeros past the old
  // size and in blocks without data), patches `n` bytes at `at`, writes it.
  [[nodiscard]] ResultCode PatchSector(uint64_t sector, uint32_t at, const uint8_t* source,
                                       uint32_t n) {
    uint8_t bounce[kDataSectorSize] = {};
    // Only sectors starting below the old size can hold bytes to keep; any other sector starts
    // from the zeroed bounce buffer.
    if (sector < size_before_) {
      BlockSource from;
      ResultCode rc =
          LocateBlock(c_, r_, diff_, static_cast<uint32_t>(sector / block_size_), &from);
      if (rc == kVeskOk) {
        rc = ReadSectors(*from.container,
                         uint64_t{from.data_block} * block_size_ + sector % block_size_,
                         kDataSectorSize, bounce, options_.encipher, options_.handle);
        if (rc != kVeskOk) return rc;
        // If size_before is sector + 100, bytes from 100 up to the sector's end are cleared, so
        // stale bytes past the old end never survive the patch.
        const uint64_t valid = size_before_ - sector;
        if (valid < kDataSectorSize) std::memset(bounce + valid, 0, kDataSectorSize - valid);
      } else if (rc != kVeskError) {
        return rc;  // the chain lacks the block; kVeskError is a block without data
      }
    }
    if (source != nullptr) {
      std::memcpy(bounce + at, source, n);
    } else {
      std::memset(bounce + at, 0, n);
    }
    // The whole sector is rewritten, so enciphering always covers a complete sector.
    return WriteBlocks(sector, kDataSectorSize, bounce);
  }

  // Writes whole sectors at `offset` (sector-aligned) into the chain's blocks.
  [[nodiscard]] ResultCode WriteBlocks(uint64_t offset, uint64_t length, const uint8_t* source) {
    while (length > 0) {
      const uint32_t b = static_cast<uint32_t>(offset / block_size_);
      const uint32_t in_block = static_cast<uint32_t>(offset % block_size_);
      // Each pass stays inside one file block: n is the smaller of what remains and the room left
      // in block b.
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, block_size_ - in_block));
      const uint32_t entry = FindBlockEntry(c_, r_, b);
      if (entry == 0) return kVeskBlockInvalid;
      FileAdEntry* e = c_.file_ad(entry);
      // An entry that is unallocated or whose block number is not valid data in this container
      // gets a block of its own before any byte is written.
      if ((e->flags & kAdAllocated) == 0 || !c_.ValidFileData(e->data_block)) {
        ResultCode rc = GiveDataBlock(e, in_block, n);
        if (rc != kVeskOk) return rc;
      }
      const uint64_t at = uint64_t{e->data_block} * block_size_ + in_block;
      ResultCode rc = source != nullptr
                          ? WriteSectors(c_, at, n, source, options_.encipher, options_.handle)
                          : WriteZeroSectors(c_, at, n, options_.encipher, options_.handle);
      if (rc != kVeskOk) return rc;
      uint16_t flags = e->flags;
      // Only a change from clean to dirty is counted, so rewriting an entry that is already dirty
      // does not add to the super block's count twice.
      if (options_.mark_dirty && (flags & kAdDirty) == 0) {
        flags |= kAdDirty;
        ++dirty_marked_;
      }
      // The block now holds this container's own bytes, so the remote and in-diff flags are
      // dropped and write_mark is reset.
      e->flags = static_cast<uint16_t>(flags & ~(kAdRemote | kAdInDiff));
      e->write_mark = 0;
      offset += n;
      length -= n;
      if (source != nullptr) source += n;
    }
    return kVeskOk;
  }

  // A data block for an entry that has none. The block may hold bytes of an
  // earlier owner: everything the coming write of [in_block, in_block + n)
  // does not cover is zeroed first.
  [[nodiscard]] ResultCode GiveDataBlock(FileAdEntry* e, uint32_t in_block, uint32_t n) {
    // Allocates one block for inode n; 0 means none was free, and the entry is left untouched.
    const uint32_t block = AllocateFileDataBlocks(c_, 1, 0, n_);
    if (block == 0) return kVeskNoMoreBlocks;
    const uint64_t base = uint64_t{block} * block_size_;
    ResultCode rc = kVeskOk;
    // With block size 4S, in_block S and n = S, the ranges [0, S) and [2S, 4S) are zeroed, and the
    // write fills [S, 2S).
    if (in_block > 0) rc = WriteZeroSectors(c_, base, in_block, options_.encipher, options_.handle);
    const uint32_t after = in_block + n;
    if (rc == kVeskOk && after < block_size_) {
      rc = WriteZeroSectors(c_, base + after, block_size_ - after, options_.encipher,
                            options_.handle);
    }
    // If zeroing fails, the block goes back to the allocator, so the entry keeps its old flags and
    // block.
    if (rc != kVeskOk) {
      FreeFileDataBlocks(c_, block, 1);
      return rc;
    }
    e->data_block = block;
    // The entry now owns its block, so kAdBorrowed is cleared along with setting kAdAllocated.
    e->flags = static_cast<uint16_t>((e->flags | kAdAllocated) & ~kAdBorrowed);
    return kVeskOk;
  }

  Container& c_;
  const uint32_t n_;
  InodeRecord* const r_;
  const DiffView& diff_;
  const WriteOptions& options_;
  const uint64_t size_before_;
  const uint32_t block_size_;
  int dirty_marked_ = 0;
};

// Reads `length` bytes at sector-aligned `offset` of the inode's blocks;
// *read counts the bytes of the blocks read before a failure.
[[nodiscard]] ResultCode ReadBlocks(Container& c, InodeRecord* r, const DiffView& diff,
                                    uint64_t offset, uint64_t length, uint8_t* out, bool decipher,
                                    CipherHandle* handle, uint64_t* read = nullptr) {
  // Unlike PatchSector, any block that LocateBlock cannot resolve fails the read, including a
  // block with no data. *read counts only pieces read completely.
  const uint32_t block_size = c.figures.file_block_size;
  if (read != nullptr) *read = 0;
  while (length > 0) {
    const uint32_t b = static_cast<uint32_t>(offset / block_size);
    const uint32_t in_block = static_cast<uint32_t>(offset % block_size);
    const uint64_t n = std::min<uint64_t>(length, block_size - in_block);
    BlockSource from;
    ResultCode rc = LocateBlock(c, r, diff, b, &from);
    if (rc != kVeskOk) return rc;
    rc = ReadSectors(*from.container, uint64_t{from.data_block} * block_size + in_block, n, out,
                     decipher, handle);
    if (rc != kVeskOk) return rc;
    offset += n;
    length -= n;
    out += n;
    if (read != nullptr) *read += n;
  }
  return kVeskOk;
}

}  // namespace

// Ciphering needs a handle with a context that is not disabled. Otherwise an encipher or decipher
// request falls through to plain I/O.
bool CipherActive(const CipherHandle* handle) {
  return handle != nullptr && handle->context != nullptr && handle->disabled == 0;
}

[[nodiscard]] ResultCode EncipherSectors(uint8_t* buffer, size_t length, CipherHandle* handle) {
  // Only whole sectors are processed: a length of 2S + 5 ciphers two sectors and leaves the last 5
  // bytes as they are.
  for (size_t at = 0; at + kDataSectorSize <= length; at += kDataSectorSize) {
    ResultCode rc = VeskEncryptDataBlk(buffer + at, kDataSectorSize, handle);
    if (rc != kVeskOk) return rc;
  }
  return kVeskOk;
}

[[nodiscard]] ResultCode DecipherSectors(uint8_t* buffer, size_t length, CipherHandle* handle) {
  for (size_t at = 0; at + kDataSectorSize <= length; at += kDataSectorSize) {
    ResultCode rc = VeskDecryptDataBlk(buffer + at, kDataSectorSize, handle);
    if (rc != kVeskOk) return rc;
  }
  return kVeskOk;
}

[[nodiscard]] ResultCode ReadSectors(Container& c, uint64_t offset, size_t length, uint8_t* buffer,
                                     bool decipher, CipherHandle* handle) {
  // The offset must be sector-aligned, but the length need not be.
  if ((offset & kSectorMask) != 0 || buffer == nullptr) return kVeskError;
  if (decipher && handle == nullptr) return kVeskError;
  if (length == 0) return kVeskOk;
  const bool cipher = decipher && CipherActive(handle);
  // A trailing partial sector is read in full into a bounce buffer and deciphered there, because
  // deciphering works on whole sectors; only length - whole bytes are copied out.
  const size_t whole = length & ~size_t{kSectorMask};
  if (whole > 0) {
    if (!c.data.ReadAt(buffer, whole, offset)) return kVeskError;
    if (cipher && DecipherSectors(buffer, whole, handle) != kVeskOk) return kVeskError;
  }
  if (whole < length) {
    uint8_t bounce[kDataSectorSize];
    if (!c.data.ReadAt(bounce, kDataSectorSize, offset + whole)) return kVeskError;
    if (cipher && DecipherSectors(bounce, kDataSectorSize, handle) != kVeskOk) return kVeskError;
    std::memcpy(buffer + whole, bounce, length - whole);
  }
  return kVeskOk;
}

[[nodiscard]] ResultCode WriteSectors(Container& c, uint64_t offset, size_t length,
                                      const uint8_t* buffer, bool encipher, CipherHandle* handle) {
  if ((offset & kSectorMask) != 0 || (length & kSectorMask) != 0 || buffer == nullptr) {
    return kVeskError;
  }
  if (encipher && handle == nullptr) return kVeskError;
  // Without an active cipher the caller's buffer is written directly. The enciphered path below
  // works on copies, so the caller's bytes are never changed.
  if (!(encipher && CipherActive(handle))) {
    return c.data.WriteAt(buffer, length, offset) ? kVeskOk : kVeskError;
  }
  // The scratch copy holds at most kCopyChunk bytes and is reused for every piece.
  std::vector<uint8_t> copy(std::min(length, kCopyChunk));
  for (size_t done = 0; done < length;) {
    const size_t n = std::min(length - done, copy.size());
    std::memcpy(copy.data(), buffer + done, n);
    if (EncipherSectors(copy.data(), n, handle) != kVeskOk) return kVeskError;
    if (!c.data.WriteAt(copy.data(), n, offset + done)) return kVeskError;
    done += n;
  }
  return kVeskOk;
}

[[nodiscard]] ResultCode WriteZeroSectors(Container& c, uint64_t offset, size_t length,
                                          bool encipher, CipherHandle* handle) {
  if ((offset & kSectorMask) != 0 || (length & kSectorMask) != 0) return kVeskError;
  if (encipher && handle == nullptr) return kVeskError;
  if (length == 0) return kVeskOk;
  // One chunk is reused for every write, so a run longer than kCopyChunk writes the same bytes
  // again and again.
  std::vector<uint8_t> zeros(std::min(length, kCopyChunk), 0);
  if (encipher && CipherActive(handle)) {
    // Every sector starts its chain from the same vector, so all enciphered
    // zero sectors are alike.
    if (EncipherSectors(zeros.data(), kDataSectorSize, handle) != kVeskOk) return kVeskError;
    // The first sector is enciphered once and then copied over the rest of the chunk.
    for (size_t at = kDataSectorSize; at < zeros.size(); at += kDataSectorSize) {
      std::memcpy(zeros.data() + at, zeros.data(), kDataSectorSize);
    }
  }
  for (size_t done = 0; done < length;) {
    const size_t n = std::min(length - done, zeros.size());
    if (!c.data.WriteAt(zeros.data(), n, offset + done)) return kVeskError;
    done += n;
  }
  return kVeskOk;
}

// Returns an entry only when b is below address_count and the entry that FileNoToAdBlkNo finds
// records the same block number; any other case gives 0.
uint32_t FindBlockEntry(Container& c, const InodeRecord* r, uint32_t b) {
  if (b >= r->address_count) return 0;
  const uint32_t entry = FileNoToAdBlkNo(c, r, b);
  if (entry == 0 || c.file_ad(entry)->block_number != b) return 0;
  return entry;
}

// The 16-bit counter is clamped rather than wrapped: a count of 3 with delta -5 becomes 0, and
// counter_mutex serialises updates.
void AdjustDirtyCount(Container& c, int64_t delta) {
  if (delta == 0) return;
  std::lock_guard<std::mutex> lock(c.counter_mutex);
  SuperBlock* sb = c.super();
  sb->dirty_block_count =
      static_cast<uint16_t>(std::clamp<int64_t>(int64_t{sb->dirty_block_count} + delta, 0, 0xFFFF));
}

// The view stays empty unless c has index 0 and the inode has a diff link. The diff container must
// be another container that is mapped and has the same block size. The linked inode must be
// allocated and not a directory, and on any miss the shared lock is released again.
DiffView::DiffView(Container& c, const InodeRecord* r) {
  if (c.index != 0 || LoadDiffLink(c, r) == kNoInode) return;
  Container* d = FindContainer(c.slot, 1);
  if (d == nullptr || d == &c) return;
  lock_.emplace(*d, Access::kShared);
  // The link is read again under container 1's lock, whose writer side
  // every free of a diff inode takes: the inode found stays allocated for
  // as long as the view lives.
  InodeRecord* record = nullptr;
  if (lock_->held() && d->mapped.load(std::memory_order_acquire) &&
      d->figures.file_block_size == c.figures.file_block_size) {
    const uint32_t link = LoadDiffLink(c, r);
    if (link != kNoInode) record = AllocatedInode(*d, link);
  }
  if (record == nullptr || IsDirectory(record)) {
    lock_.reset();
    return;
  }
  container_ = d;
  record_ = record;
}

[[nodiscard]] ResultCode LocateBlock(Container& c, InodeRecord* r, const DiffView& diff, uint32_t b,
                                     BlockSource* out) {
  // The inode's own valid block takes precedence, and the diff inode's block with the same number
  // is used only when there is none. A missing entry gives kVeskBlockInvalid, and no data on
  // either side gives kVeskError.
  const uint32_t entry = FindBlockEntry(c, r, b);
  if (entry == 0) return kVeskBlockInvalid;
  const FileAdEntry* e = c.file_ad(entry);
  if ((e->flags & kAdAllocated) != 0 && c.ValidFileData(e->data_block)) {
    *out = {&c, e->data_block};
    return kVeskOk;
  }
  if (diff.record() != nullptr) {
    Container& d = *diff.container();
    const uint32_t diff_entry = FindBlockEntry(d, diff.record(), b);
    if (diff_entry != 0) {
      const FileAdEntry* de = d.file_ad(diff_entry);
      if ((de->flags & kAdAllocated) != 0 && d.ValidFileData(de->data_block)) {
        *out = {&d, de->data_block};
        return kVeskOk;
      }
    }
  }
  return kVeskError;
}

[[nodiscard]] ResultCode ReadInodeData(Container& c, InodeRecord* r, uint64_t offset,
                                       uint32_t length, uint8_t* buffer, bool decipher,
                                       CipherHandle* handle, uint32_t* done) {
  *done = 0;
  if (IsDirectory(r) || (length > 0 && buffer == nullptr)) return kVeskError;
  if (decipher && handle == nullptr) return kVeskError;
  const uint64_t size = r->size;
  // Reads are clipped to the size, so an offset at or past it returns kVeskOk with *done at 0.
  if (offset >= size || length == 0) return kVeskOk;
  // With size 100, offset 90 and length 50, end is 100 and only 10 bytes are read.
  const uint64_t end = offset + std::min<uint64_t>(length, size - offset);
  DiffView diff(c, r);
  uint64_t pos = offset;
  if ((pos & kSectorMask) != 0 || end - pos < kDataSectorSize) {
    const uint64_t sector = pos & ~kSectorMask;
    const uint64_t n = std::min<uint64_t>(end, sector + kDataSectorSize) - pos;
    uint8_t bounce[kDataSectorSize];
    // The head sector is read whole into a bounce buffer, because ReadBlocks needs an aligned
    // offset; then the n wanted bytes are copied out.
    ResultCode rc = ReadBlocks(c, r, diff, sector, kDataSectorSize, bounce, decipher, handle);
    if (rc != kVeskOk) return rc;
    std::memcpy(buffer, bounce + (pos - sector), n);
    pos += n;
  }
  const uint64_t middle_end = end & ~kSectorMask;
  if (pos < middle_end) {
    uint64_t read = 0;
    ResultCode rc = ReadBlocks(c, r, diff, pos, middle_end - pos, buffer + (pos - offset), decipher,
                               handle, &read);
    if (rc != kVeskOk) {
      *done = static_cast<uint32_t>(pos + read - offset);
      return rc;
    }
    pos = middle_end;
  }
  if (pos < end) {
    uint8_t bounce[kDataSectorSize];
    ResultCode rc = ReadBlocks(c, r, diff, pos, kDataSectorSize, bounce, decipher, handle);
    if (rc != kVeskOk) {
      *done = static_cast<uint32_t>(pos - offset);
      return rc;
    }
    std::memcpy(buffer + (pos - offset), bounce, end - pos);
    pos = end;
  }
  *done = static_cast<uint32_t>(pos - offset);
  return kVeskOk;
}

// When the entry has no block of its own, it copies the diff inode's block whole into a fresh
// block of this container. The copy runs without ciphering, so the stored bytes move unchanged. An
// entry that already owns a block only has its flags cleared.
[[nodiscard]] ResultCode TakeBackFromDiff(Container& c, uint32_t n, uint32_t entry,
                                          const DiffView& diff, uint8_t* scratch) {
  FileAdEntry* e = c.file_ad(entry);
  const uint32_t block_size = c.figures.file_block_size;
  if ((e->flags & kAdAllocated) == 0 || !c.ValidFileData(e->data_block)) {
    if (diff.record() == nullptr) return kVeskError;
    Container& d = *diff.container();
    const uint32_t diff_entry = FindBlockEntry(d, diff.record(), e->block_number);
    if (diff_entry == 0) return kVeskError;
    const FileAdEntry* de = d.file_ad(diff_entry);
    if ((de->flags & kAdAllocated) == 0 || !d.ValidFileData(de->data_block)) return kVeskError;
    ResultCode rc =
        ReadSectors(d, uint64_t{de->data_block} * block_size, block_size, scratch, false, nullptr);
    if (rc != kVeskOk) return rc;
    // The diff block is read before allocating, so a failed read leaves nothing to free.
    const uint32_t block = AllocateFileDataBlocks(c, 1, 0, n);
    if (block == 0) return kVeskNoMoreBlocks;
    rc = WriteSectors(c, uint64_t{block} * block_size, block_size, scratch, false, nullptr);
    if (rc != kVeskOk) {
      FreeFileDataBlocks(c, block, 1);
      return rc;
    }
    e->data_block = block;
  }
  e->flags = static_cast<uint16_t>((e->flags | kAdAllocated) & ~(kAdInDiff | kAdRemote));
  e->write_mark = 0;
  return kVeskOk;
}

[[nodiscard]] ResultCode WriteInodeData(Container& c, uint32_t n, InodeRecord* r, uint64_t offset,
                                        uint32_t length, const uint8_t* buffer,
                                        const WriteOptions& options, uint32_t* done) {
  *done = 0;
  if (IsDirectory(r) || (length > 0 && buffer == nullptr)) return kVeskError;
  if (options.encipher && options.handle == nullptr) return kVeskError;
  if (length == 0) return kVeskOk;
  const uint32_t block_size = c.figures.file_block_size;
  const uint64_t end = offset + length;
  // Nothing changes unless the range fits the address table. With file_ad_count 10, offset 9B + 1
  // and length B end at 10B + 1, which is past 10B and gives kVeskNoMoreBlocks.
  if (offset >= uint64_t{c.figures.file_ad_count} * block_size ||
      end > uint64_t{c.figures.file_ad_count} * block_size) {
    return kVeskNoMoreBlocks;  // more blocks than the address table holds
  }
  DiffView diff(c, r);

  // A master takes its own copy of each block of the range that lives in the
  // diff inode before any byte of it changes.
  if (c.index == 0 && r->address_count > 0) {
    std::unique_ptr<uint8_t[]> scratch;
    // Only blocks already in the chain can be in the diff, so the scan stops at address_count - 1.
    // The scratch block is allocated only once a block needs copying.
    const uint32_t last =
        static_cast<uint32_t>(std::min<uint64_t>((end - 1) / block_size, r->address_count - 1));
    for (uint32_t b = static_cast<uint32_t>(offset / block_size); b <= last; ++b) {
      const uint32_t entry = FindBlockEntry(c, r, b);
      if (entry == 0 || (c.file_ad(entry)->flags & kAdInDiff) == 0) continue;
      if (!scratch) scratch = BlockBuffer(c);
      ResultCode rc = TakeBackFromDiff(c, n, entry, diff, scratch.get());
      if (rc != kVeskOk) return rc;
    }
  }

  // Bytes past the chain's end are nobody's, even when a damaged size
  // claims them: blocks added now must not show what they held before.
  const uint64_t size_before = std::min(uint64_t{r->size}, uint64_t{r->address_count} * block_size);
  // Rounds up: end = 2B + 1 needs 3 blocks.
  const uint64_t blocks_needed = (end + block_size - 1) / block_size;
  if (r->address_count < blocks_needed) {
    ResultCode rc = ExpandInode(c, n, static_cast<int32_t>(blocks_needed - r->address_count), true);
    if (rc != kVeskOk) return rc;
  }

  RangeWriter writer(c, n, r, diff, options, size_before);
  ResultCode rc = kVeskOk;
  uint64_t written = 0;
  // With size_before 100 and offset 300, [100, 300) is zeroed first. written is then reset, so
  // *done counts only the caller's bytes.
  if (offset > size_before) {
    // Bytes between the old end and the write must read as zeros, whatever
    // the blocks held before.
    rc = writer.WriteRange(size_before, offset - size_before, nullptr, &written);
    written = 0;
  }
  if (rc == kVeskOk) rc = writer.WriteRange(offset, length, buffer, &written);
  int dirty_marked = writer.dirty_marked();
  const uint64_t claimed_end = std::min(uint64_t{r->size}, uint64_t{r->address_count} * block_size);
  if (rc == kVeskOk && end < claimed_end && size_before < claimed_end) {
    // The size claimed bytes past the old chain: what the added blocks hold
    // beyond this write becomes zeros too.
    RangeWriter tail(c, n, r, diff, options, end);
    // Suppose the old chain was 2 blocks with a claimed size of 5B, and a write of 10 bytes lands
    // at 2B + 10. The chain expands to 3 blocks, claimed_end is 3B, and [2B + 20, 3B) is zeroed;
    // sectors below end keep what this write left.
    const uint64_t from = std::max(end, size_before);
    uint64_t zeroed = 0;
    rc = tail.WriteRange(from, claimed_end - from, nullptr, &zeroed);
    dirty_marked += tail.dirty_marked();
  }
  // Applied even after a failure, because entries flagged before the failure stay dirty.
  AdjustDirtyCount(c, dirty_marked);
  // The size grows only by bytes of the caller's range actually written; zeroing a gap alone never
  // raises it.
  if (written > 0 && offset + written > r->size) r->size = offset + written;
  *done = static_cast<uint32_t>(written);
  return rc;
}

// Gives the entry's own valid data block, or 0 for an invalid entry or one without data.
uint32_t OwnDataBlock(const Container& c, uint32_t entry) {
  if (!c.ValidFileAd(entry)) return 0;
  const FileAdEntry* e = c.file_ad(entry);
  if ((e->flags & kAdAllocated) == 0 || !c.ValidFileData(e->data_block)) return 0;
  return e->data_block;
}

// Recovers the inode number from the record's address within c's inode table. A null pointer, an
// address before the table or between records, a number past inode_count, or a free inode gives
// kNoInode.
uint32_t StoredInodeNumber(const Container& c, const InodeRecord* record) {
  const auto base = reinterpret_cast<uintptr_t>(c.inode(0));
  const auto at = reinterpret_cast<uintptr_t>(record);
  if (record == nullptr || at < base || (at - base) % sizeof(InodeRecord) != 0) return kNoInode;
  const uintptr_t n = (at - base) / sizeof(InodeRecord);
  if (n >= c.figures.inode_count || record->state == kInodeFree) return kNoInode;
  return static_cast<uint32_t>(n);
}

// One file block long; make_unique_for_overwrite leaves the bytes uninitialised, so callers fill
// it before reading.
std::unique_ptr<uint8_t[]> BlockBuffer(const Container& c) {
  return std::make_unique_for_overwrite<uint8_t[]>(c.figures.file_block_size);
}

}  // namespace vesk::core
