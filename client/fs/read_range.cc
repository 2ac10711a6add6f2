/*
 * Decides whether a byte range of a file can be read from local blocks. The inode-number overload
 * loads the record and passes it to the record overload. That overload turns the range into file
 * block indexes, walks the record's address chain from the first one, and gathers the entries that
 * are neither allocated nor in the diff. The prefetch hook is called only if some blocks are
 * missing, once, with all of them.
 */
#include "client/fs/read_range.h"

#include <algorithm>
#include <vector>

#include "client/fs/fsd_call.h"
#include "client/volume/drive_index.h"
#include "core/vesk_core.h"

namespace vesk::client {

[[nodiscard]] ResultCode CheckReadRangeLocal(const FsHooks& hooks, int32_t drive, uint32_t inode,
                                             uint64_t offset, uint64_t length) {
  FsdInodeLoad loaded(drive, kMainContainer, inode);
  if (!loaded.ok()) return kVeskError;
  return CheckReadRangeLocal(hooks, drive, loaded.record(), offset, length);
}

[[nodiscard]] ResultCode CheckReadRangeLocal(const FsHooks& hooks, int32_t drive,
                                             core::InodeRecord* record, uint64_t offset,
                                             uint64_t length) {
  core::SuperBlock* super = nullptr;
  if (veskLoadSuper(drive, kMainContainer, &super) != kVeskOk || super == nullptr) {
    return kVeskError;
  }
  const uint64_t block_size = super->file_block_size;
  core::FileAdEntry* table = veskGetFileAdPointer(drive, kMainContainer);
  if (block_size == 0 || table == nullptr || record == nullptr) return kVeskError;
  // A zero length, or a range whose end would overflow 64 bits, asks for nothing and so counts as
  // local.
  if (length == 0 || offset > UINT64_MAX - length) return kVeskOk;

  const uint64_t addresses = record->address_count;
  const uint64_t first = offset / block_size;
  if (first >= addresses) return kVeskOk;
  // The end index is exclusive and clipped to the chain: 262144-byte blocks, offset 4 GiB - 10 and
  // length 20 give first 16383 and end 16385, two entries.
  const uint64_t end = (offset + length - 1) / block_size + 1;
  const uint64_t count = std::min(end, addresses) - first;

  const uint32_t entry_limit = super->file_block_count;
  std::vector<uint32_t> blocks;
  std::vector<uint32_t> entries;
  // Only the first entry is found by number; the rest follow each entry's next link.
  uint32_t entry = veskFileNoToAdBlkNo(drive, kMainContainer, record, static_cast<uint32_t>(first));
  for (uint64_t i = 0; i < count; ++i) {
    // A link outside the table is a damaged chain, never an address.
    if (entry == 0 || entry >= entry_limit) return kVeskError;
    const core::FileAdEntry* at = reinterpret_cast<const core::FileAdEntry*>(
        reinterpret_cast<const uint8_t*>(table) +
        static_cast<uint64_t>(entry) * sizeof(core::FileAdEntry));
    const uint16_t flags = at->flags;
    if ((flags & (core::kAdAllocated | core::kAdInDiff)) == 0) {
      const uint32_t block = at->block_number;  // packed: copied, never bound
      blocks.push_back(block);
      entries.push_back(entry);
    }
    entry = at->next;
  }
  if (blocks.empty()) return kVeskOk;
  const ResultCode prefetch = PrefetchOnRead(
      hooks, drive, record, static_cast<uint32_t>(blocks.size()), blocks.data(), entries.data());
  // A kVeskOk from the hook still means the blocks are not here yet, so it becomes kVeskError.
  return prefetch == kVeskOk ? kVeskError : prefetch;
}

}  // namespace vesk::client
