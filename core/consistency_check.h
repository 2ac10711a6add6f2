// The consistency check of a container, run at open when the verification
// record does not vouch for the files, and whenever the client asks (it does
// after every open of the master container).
//
// 1. Inodes left half-created (state 1) are deleted.
// 2. Each inode in use must have a sound chain: links inside the table,
//    exactly address_count entries ending at last_address, no entry (and,
//    for a directory, no directory block) that an earlier inode's chain
//    already holds. A broken chain deletes its inode; but when the size asks
//    for more blocks than address_count (the chain may still be grown), the
//    chain is cut back to its sound prefix and the inode kept. A file entry
//    whose data block lies outside the table or is held by an earlier entry
//    loses the block (data block 0, flags 0x01 and 0x02 cleared); a block
//    marked as borrowed (0x08) is kept in use but owned by nobody.
// 3. Directory entries that name a free inode are removed ("." and ".."
//    excepted); blocks with a damaged record are left alone.
// 4. The five bitmaps are set to exactly what the surviving chains hold, and
//    the superblock's free counters and highest inode follow them.
// The chains of deleted inodes are not walked: what they held and no
// survivor holds is freed by step 4, so a cross-linked entry is never freed
// from under the inode that keeps it.
#ifndef VESK_CORE_CONSISTENCY_CHECK_H_
#define VESK_CORE_CONSISTENCY_CHECK_H_

#include <cstdint>

#include "core/container.h"
#include "util/result_code.h"

namespace vesk::core {

// What one check changed.
struct CheckReport {
  uint32_t inodes_deleted = 0;
  uint32_t chains_cut = 0;
  uint32_t data_blocks_dropped = 0;  // file entries that lost a data block
  uint32_t entries_removed = 0;      // directory entries naming free inodes
  uint32_t bits_set = 0;             // bitmap bits in use but clear
  uint32_t bits_cleared = 0;         // bitmap bits set but unused
  uint32_t counters_fixed = 0;       // superblock counters changed
};

// The caller holds the container alone (open, or the exclusive lock).
// `report` may be nullptr.
ResultCode CheckContainer(Container& c, CheckReport* report = nullptr);

}  // namespace vesk::core

#endif  // VESK_CORE_CONSISTENCY_CHECK_H_
