// Exports of the data family: inode reads and writes, blocks by address
// entry, data blocks by entry, the dirty scan, the address-entry flags and
// the cipher helpers.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "core/allocator.h"
#include "core/data_path.h"
#include "core/export_frame.h"
#include "core/inode_ops.h"
#include "core/vesk_core.h"
#include "platform/file_io.h"

using vesk::core::Access;
using vesk::core::Container;
using vesk::core::FileAdEntry;
using vesk::core::InodeRecord;
using vesk::core::RunOnContainer;

namespace {

using namespace vesk::core;

// Keeps an inode loaded for one scope.
class PinnedInode {
 public:
  // Loads inode `n` at construction and keeps the result. Callers must check result() before using
  // record(), which stays nullptr when the load fails.
  PinnedInode(Container& c, uint32_t n) : c_(c), n_(n) { result_ = LoadInode(c, n, &record_); }
  // Unloads only after a successful load, so a failed LoadInode is never balanced by an
  // UnloadInode that has no load to match.
  ~PinnedInode() {
    if (result_ != kVeskOk) return;
    [[maybe_unused]] const ResultCode unloaded = UnloadInode(c_, n_);
    assert(unloaded == kVeskOk);  // loaded by the constructor, under the caller's lock
  }
  // Copying is deleted so that each load is matched by exactly one unload.
  PinnedInode(const PinnedInode&) = delete;
  PinnedInode& operator=(const PinnedInode&) = delete;
  [[nodiscard]] ResultCode result() const { return result_; }
  InodeRecord* record() const { return record_; }

 private:
  Container& c_;
  uint32_t n_;
  InodeRecord* record_ = nullptr;
  ResultCode result_;
};

// Joins the two 32-bit halves the exports receive into one 64-bit value, e.g. low 0x10 and high 1
// give 0x100000010.
uint64_t Offset(uint32_t low, uint32_t high) { return (uint64_t{high} << 32) | low; }

// Walks the address-entry chain of a record the caller already holds. `fn` gets the entry index
// and entry and returns true to go on, false to stop. A null record does nothing.
template <typename Fn>
void ForEachRecordEntry(uint32_t slot, uint32_t container, const InodeRecord* record, Fn&& fn) {
  if (record == nullptr) return;
  // Uses Access::kNone, so no container lock is taken; the frame still checks that the container
  // exists and is mapped.
  RunOnContainer(slot, container, Access::kNone, 0, [&](Container& c) {
    ForEachChainEntry(c, record, fn);
    return 0;
  });
}

// Shared body of veskEncryptBlk and veskDecryptBlk, working on the buffer in place.
[[nodiscard]] ResultCode CipherSectorsExport(CipherHandle* handle, uint32_t length, uint8_t* buffer,
                                             bool encipher) {
  // A length shorter than one sector answers 0 before the arguments are checked, and the buffer is
  // not touched.
  if (length < kDataSectorSize) return 0;
  if (buffer == nullptr || handle == nullptr) return kVeskError;
  // Rounds down to whole sectors: a length of two and a half sectors ciphers two, and the trailing
  // half sector stays as it was.
  const size_t whole = length / kDataSectorSize * kDataSectorSize;
  return encipher ? EncipherSectors(buffer, whole, handle) : DecipherSectors(buffer, whole, handle);
}

}  // namespace

extern "C" {

// Reads under the shared lock, with the inode pinned for the call. `decipher` selects whether the
// sectors read are deciphered with `handle`.
[[nodiscard]] ResultCode veskReadInode(uint32_t slot, uint32_t container, uint32_t inode,
                                       uint32_t offset_low, uint32_t offset_high, uint32_t length,
                                       void* buffer, uint32_t* bytes_done, uint32_t decipher,
                                       CipherHandle* handle) {
  // Zeroed before the frame runs, so a caller sees 0 bytes when the slot or container is refused
  // before the work starts.
  if (bytes_done != nullptr) *bytes_done = 0;
  return RunOnContainer(slot, container, Access::kShared, kVeskError, [&](Container& c) {
    PinnedInode pin(c, inode);
    if (pin.result() != kVeskOk) return pin.result();
    uint32_t done = 0;
    // `done` is passed back even when rc is a failure, so a partial read reports how far it got.
    ResultCode rc = ReadInodeData(c, pin.record(), Offset(offset_low, offset_high), length,
                                  static_cast<uint8_t*>(buffer), decipher != 0, handle, &done);
    if (bytes_done != nullptr) *bytes_done = done;
    return rc;
  });
}

// Writes under the exclusive lock. `mark_dirty` and the cipher choice reach WriteInodeData through
// WriteOptions.
[[nodiscard]] ResultCode veskWriteInode(uint32_t slot, uint32_t container, uint32_t inode,
                                        uint32_t offset_low, uint32_t offset_high, uint32_t length,
                                        const void* buffer, uint32_t* bytes_done, uint32_t encipher,
                                        CipherHandle* handle, uint32_t mark_dirty) {
  if (bytes_done != nullptr) *bytes_done = 0;
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError, [&](Container& c) {
    PinnedInode pin(c, inode);
    if (pin.result() != kVeskOk) return pin.result();
    // Field order follows WriteOptions: encipher flag, handle, then mark-dirty flag.
    WriteOptions options{encipher != 0, handle, mark_dirty != 0};
    uint32_t done = 0;
    ResultCode rc = WriteInodeData(c, inode, pin.record(), Offset(offset_low, offset_high), length,
                                   static_cast<const uint8_t*>(buffer), options, &done);
    if (bytes_done != nullptr) *bytes_done = done;
    return rc;
  });
}

// Reads straight from an open file descriptor at a 64-bit offset, outside any container and lock.
[[nodiscard]] ResultCode veskLocalReadBlk(int data_file, uint32_t offset_low, uint32_t offset_high,
                                          uint32_t length, void* buffer, uint32_t decipher,
                                          CipherHandle* handle) {
  if (data_file < 0 || (length > 0 && buffer == nullptr)) return kVeskError;
  // Asking to decipher without a handle is refused before any read.
  if (decipher != 0 && handle == nullptr) return kVeskError;
  try {
    if (!vesk::platform::ReadFullAt(data_file, buffer, length, Offset(offset_low, offset_high))) {
      return kVeskError;
    }
    // With an inactive cipher the raw bytes are returned with kVeskOk, even though `decipher` was
    // asked for.
    if (decipher != 0 && CipherActive(handle)) {
      return DecipherSectors(static_cast<uint8_t*>(buffer), length, handle);
    }
    return kVeskOk;
  } catch (...) {
    return kVeskError;
  }
}

// Reads the data block owned by address entry `entry`, at byte offset block × file_block_size; at
// most one block.
[[nodiscard]] ResultCode veskReadBlockByAdBlockNo(uint32_t slot, uint32_t container, uint32_t entry,
                                                  uint32_t length, void* buffer,
                                                  CipherHandle* handle, uint32_t decipher) {
  return RunOnContainer(slot, container, Access::kShared, kVeskError, [&](Container& c) {
    // A 0 from OwnDataBlock means the entry owns no block; the entry index is not used as a block
    // number.
    const uint32_t block = OwnDataBlock(c, entry);
    if (block == 0 || length > c.figures.file_block_size) return kVeskError;
    return ReadSectors(c, uint64_t{block} * c.figures.file_block_size, length,
                       static_cast<uint8_t*>(buffer), decipher != 0, handle);
  });
}

// The write counterpart of veskReadBlockByAdBlockNo, with the same ownership and length checks,
// under the exclusive lock.
[[nodiscard]] ResultCode veskWriteDataWithFileAd(uint32_t slot, uint32_t container, uint32_t entry,
                                                 const void* buffer, uint32_t length,
                                                 uint32_t encipher, CipherHandle* handle) {
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError, [&](Container& c) {
    const uint32_t block = OwnDataBlock(c, entry);
    if (block == 0 || length > c.figures.file_block_size) return kVeskError;
    return WriteSectors(c, uint64_t{block} * c.figures.file_block_size, length,
                        static_cast<const uint8_t*>(buffer), encipher != 0, handle);
  });
}

// Gives address entry `entry` a data block of its own. An entry that already owns one succeeds
// without change.
[[nodiscard]] ResultCode veskAllocateFileDataBlock(uint32_t slot, uint32_t container,
                                                   uint32_t entry, uint32_t zero_fill) {
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError, [&](Container& c) {
    if (!c.ValidFileAd(entry)) return kVeskError;
    if (OwnDataBlock(c, entry) != 0) return kVeskOk;  // a second block would leak the first
    const uint32_t block = AllocateFileDataBlocks(c, 1, 0, kNoInode);
    if (block == 0) return kVeskNoMoreBlocks;
    // Zero-filling happens before the entry is linked to the block, so a failed fill leaves the
    // entry as it was.
    if (zero_fill != 0) {
      const uint32_t size = c.figures.file_block_size;
      if (WriteZeroSectors(c, uint64_t{block} * size, size, false, nullptr) != kVeskOk) {
        // The new block is freed again, so a failed fill does not leave a block allocated to no
        // entry.
        FreeFileDataBlocks(c, block, 1);
        return kVeskError;
      }
    }
    FileAdEntry* e = c.file_ad(entry);
    e->data_block = block;
    // Sets kAdAllocated and clears kAdBorrowed in one step; the other flags stay.
    e->flags = static_cast<uint16_t>((e->flags | kAdAllocated) & ~kAdBorrowed);
    return kVeskOk;
  });
}

// Gives every entry in the chain of a non-directory inode its own block. Unlike
// veskAllocateFileDataBlock, it neither zero-fills nor frees blocks on failure.
[[nodiscard]] ResultCode veskAllocateFileDataBlockAll(uint32_t slot, uint32_t container,
                                                      uint32_t inode) {
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError, [&](Container& c) {
    InodeRecord* r = AllocatedInode(c, inode);
    if (r == nullptr) return kVeskInodeInvalid;
    // Directory inodes are refused; their chains hold directory blocks, not file data.
    if ((r->attributes & kAttributeDirectory) != 0) return kVeskError;
    ResultCode rc = kVeskOk;
    // The first allocation failure stops the walk with kVeskNoMoreBlocks. Entries already served
    // keep their new blocks.
    ForEachChainEntry(c, r, [&](uint32_t index, FileAdEntry* e) {
      if (OwnDataBlock(c, index) != 0) return true;
      // Blocks are tagged with the owning inode here, whereas the single-entry export passes
      // kNoInode.
      const uint32_t block = AllocateFileDataBlocks(c, 1, 0, inode);
      if (block == 0) {
        rc = kVeskNoMoreBlocks;
        return false;
      }
      e->data_block = block;
      e->flags = static_cast<uint16_t>((e->flags | kAdAllocated) & ~kAdBorrowed);
      return true;
    });
    return rc;
  });
}

// Releases the block owned by the entry; index checking is the only validation done here.
[[nodiscard]] ResultCode veskFreeFileDataBlock(uint32_t slot, uint32_t container, uint32_t entry) {
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError, [&](Container& c) {
    if (!c.ValidFileAd(entry)) return kVeskError;
    ReleaseOwnedDataBlock(c, c.file_ad(entry));
    return kVeskOk;
  });
}

// Walks the chain from `first`. For each dirty entry it hashes the block: a changed or
// already-flagged block is reported and marked kAdChanged, an unchanged one loses kAdDirty.
// Answers the last entry reported, or 0.
uint32_t veskGetDirtyAdBlock(uint32_t slot, uint32_t container, uint32_t run, uint32_t first,
                             int16_t maximum, vesk::core::DirtyBlockItem* items, int16_t* count,
                             CipherHandle* handle) {
  if (count != nullptr) *count = 0;
  // `count` is zeroed first, so it reads 0 after any refusal; `run` is only checked to be nonzero.
  if (run == 0 || first == 0 || maximum <= 0 || items == nullptr) return 0;
  return RunOnContainer(slot, container, Access::kShared, 0u, [&](Container& c) {
    const uint32_t block_size = c.figures.file_block_size;
    std::unique_ptr<uint8_t[]> block = BlockBuffer(c);
    int16_t reported = 0;
    uint32_t last_reported = 0;
    int64_t cleaned = 0;
    uint32_t entry = first;
    // Limited to file_ad_count steps, so a chain that loops through several entries still ends.
    for (uint32_t step = 0; step < c.figures.file_ad_count && c.ValidFileAd(entry); ++step) {
      FileAdEntry* e = c.file_ad(entry);
      if ((e->flags & kAdDirty) != 0) {
        const uint32_t data = OwnDataBlock(c, entry);
        // A block that cannot be read ends the scan. Entries already cleaned are still taken off
        // the dirty count below.
        if (data == 0 || ReadSectors(c, uint64_t{data} * block_size, block_size, block.get(),
                                     handle != nullptr, handle) != kVeskOk) {
          break;
        }
        const uint32_t hash = MyFnv32(block.get(), block_size);
        const uint32_t weak = WeakHash(block.get(), block_size);
        // The content hash and the weak checksum are both compared. An entry already marked
        // kAdChanged is reported again even when both match.
        if (hash != e->content_hash || weak != e->weak_checksum || (e->flags & kAdChanged) != 0) {
          e->content_hash = hash;
          e->weak_checksum = weak;
          e->flags |= kAdChanged;
          items[reported].entry = entry;
          ++reported;
          last_reported = entry;
        } else {
          e->flags = static_cast<uint16_t>(e->flags & ~kAdDirty);
          ++cleaned;
        }
      }
      // Checked after each entry, so `reported` never passes `maximum` and items[reported] stays
      // in bounds. A self-link or a zero link also ends the walk.
      if (reported >= maximum || e->next == 0 || e->next == entry) break;
      entry = e->next;
    }
    // Lowers the container's dirty count by the number of entries whose kAdDirty was cleared in
    // this scan.
    AdjustDirtyCount(c, -cleaned);
    if (count != nullptr) *count = reported;
    return last_reported;
  });
}

// Counts the entries in the record's chain that carry kAdDirty; answers 0 for a null record or a
// refused container.
uint32_t veskGetDirtyBlkCount(uint32_t slot, uint32_t container, const InodeRecord* record) {
  if (record == nullptr) return 0;
  return RunOnContainer(slot, container, Access::kShared, 0u, [&](Container& c) {
    uint32_t dirty = 0;
    ForEachChainEntry(c, record, [&](uint32_t, FileAdEntry* e) {
      if ((e->flags & kAdDirty) != 0) ++dirty;
      return true;
    });
    return dirty;
  });
}

// Runs without a lock. A nonzero `clear` removes both kAdDirty and kAdChanged; zero sets only
// kAdDirty.
void veskSetFileAdBlockDitryFlags(uint32_t slot, uint32_t container, uint32_t entry,
                                  uint32_t clear) {
  RunOnContainer(slot, container, Access::kNone, 0, [&](Container& c) {
    if (!c.ValidFileAd(entry)) return 0;
    FileAdEntry* e = c.file_ad(entry);
    e->flags = clear != 0 ? static_cast<uint16_t>(e->flags & ~(kAdDirty | kAdChanged))
                          : static_cast<uint16_t>(e->flags | kAdDirty);
    return 0;
  });
}

void veskSetFileAdBlkRemote(uint32_t slot, uint32_t container, uint32_t entry) {
  RunOnContainer(slot, container, Access::kNone, 0, [&](Container& c) {
    if (c.ValidFileAd(entry)) c.file_ad(entry)->flags |= kAdRemote;
    return 0;
  });
}

// Sets the bits in `set`, then clears those in `clear`, so a bit named in both ends up cleared.
ResultCode veskChangeFileAdBlkFlags(uint32_t slot, uint32_t container, uint32_t entry,
                                   uint16_t set, uint16_t clear) {
  return RunOnContainer(slot, container, Access::kExclusive, kVeskError, [&](Container& c) {
    if (!c.ValidFileAd(entry)) return kVeskError;
    FileAdEntry* e = c.file_ad(entry);
    e->flags = static_cast<uint16_t>((e->flags | set) & ~clear);
    return kVeskOk;
  });
}

// Only entries not yet marked remote are changed: they gain kAdRemote and lose kAdDirty and
// kAdChanged. Entries already remote keep their dirty flags.
void veskFillRemoteInfo(uint32_t slot, uint32_t container, const InodeRecord* record) {
  ForEachRecordEntry(slot, container, record, [](uint32_t, FileAdEntry* e) {
    if ((e->flags & kAdRemote) == 0) {
      e->flags = static_cast<uint16_t>((e->flags | kAdRemote) & ~(kAdDirty | kAdChanged));
    }
    return true;
  });
}

// Marks every entry remote but leaves dirty flags alone. Answers kVeskOk whether or not the
// container was found.
[[nodiscard]] ResultCode veskFillFakeRemoteID(uint32_t slot, uint32_t container,
                                              const InodeRecord* record) {
  ForEachRecordEntry(slot, container, record, [](uint32_t, FileAdEntry* e) {
    e->flags |= kAdRemote;
    return true;
  });
  return kVeskOk;
}

// Clears kAdRemote on every entry of the chain, without a lock.
[[nodiscard]] ResultCode veskClearRemoteID(uint32_t slot, uint32_t container,
                                           const InodeRecord* record) {
  ForEachRecordEntry(slot, container, record, [](uint32_t, FileAdEntry* e) {
    e->flags = static_cast<uint16_t>(e->flags & ~kAdRemote);
    return true;
  });
  return kVeskOk;
}

// A null record or an empty chain answers 0. Otherwise the walk stops at the first entry without
// kAdAllocated.
int veskIsInodeDataBlkAllAllocated(uint32_t slot, uint32_t container, const InodeRecord* record) {
  if (record == nullptr || record->address_count == 0) return 0;
  bool all = true;
  ForEachRecordEntry(slot, container, record, [&](uint32_t, FileAdEntry* e) {
    all = (e->flags & kAdAllocated) != 0;
    return all;
  });
  return all ? 1 : 0;
}

int veskIsInodeDataBlkAllHaveRemoteID(uint32_t slot, uint32_t container,
                                      const InodeRecord* record) {
  if (record == nullptr || record->address_count == 0) return 0;
  bool all = true;
  ForEachRecordEntry(slot, container, record, [&](uint32_t, FileAdEntry* e) {
    all = (e->flags & kAdRemote) != 0;
    return all;
  });
  return all ? 1 : 0;
}

// The two leading arguments are ignored; only the handle, length and buffer are used.
[[nodiscard]] ResultCode veskEncryptBlk(uint32_t /*unused1*/, uint32_t /*unused2*/,
                                        CipherHandle* handle, uint32_t length, void* buffer) {
  return CipherSectorsExport(handle, length, static_cast<uint8_t*>(buffer), true);
}

[[nodiscard]] ResultCode veskDecryptBlk(uint32_t /*unused1*/, uint32_t /*unused2*/,
                                        CipherHandle* handle, uint32_t length, void* buffer) {
  return CipherSectorsExport(handle, length, static_cast<uint8_t*>(buffer), false);
}

// Builds a 56-byte key from the 64-bit value and sets up the handle with it.
[[nodiscard]] ResultCode veskInitInitCryptoWithInodeKey(uint32_t value_low, uint32_t value_high,
                                                        CipherHandle* handle) {
  if (handle == nullptr) return kVeskError;
  const uint64_t value = Offset(value_low, value_high);
  // A handle already keyed with this value is left as it is, so repeated calls with the same value
  // skip VeskInitCrypto.
  if (handle->key_identity == value) return kVeskOk;
  handle->key_identity = value;
  uint8_t bytes[8];
  std::memcpy(bytes, &value, sizeof(bytes));
  static constexpr int kGroup[8] = {0, 1, 2, 3, 4, 5, 4, 3};
  uint8_t key[56];
  // Key byte i copies value byte kGroup[i % 8], e.g. key[6] takes bytes[4] and key[9] takes
  // bytes[1]; the bytes come from the value in its in-memory order.
  for (int i = 0; i < 56; ++i) key[i] = bytes[kGroup[i % 8]];
  return VeskInitCrypto(key, sizeof(key), handle);
}

}  // extern "C"
