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
//    chain is cut back to its sound prefix and the inode kept.
//    Then the data blocks of the surviving files: a block is trusted when
//    the stored bitmap calls it in use and exactly one entry owns it (an
//    entry that borrows it, 0x08, needs an owner). Any other block is
//    doubtful: the entry or another record was damaged, and the check
//    cannot tell which, so it never lets a file read what may be another
//    file's (or stale) bytes as its own. A doubtful block whose entry the
//    server holds as it is (0x10, neither 0x02 nor 0x04) is dropped: the
//    entry keeps 0x10 and has no data, so a read fetches the block again.
//    A doubtful block with changes not yet sent is kept, and reported, as it
//    may hold the only copy; when two such entries own one block, the later
//    gets a copy of its own. A block outside the table is dropped.
//    Every file that lost or kept a doubtful block is named in the report.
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
#include <string>
#include <vector>

#include "core/container.h"
#include "util/result_code.h"

namespace vesk::core {

// A file whose data blocks the check could not trust.
struct DamagedFile {
  uint32_t inode = 0;
  uint8_t guid[16] = {};
  std::string name;                   // in its parent directory (UTF-8); "" when not found
  uint32_t blocks_refetched = 0;      // dropped; the server holds them
  uint32_t doubtful_blocks_kept = 0;  // kept: they hold changes not yet sent
  uint32_t blocks_lost = 0;           // dropped with no copy anywhere
};

// What one check changed.
struct CheckReport {
  uint32_t inodes_deleted = 0;
  uint32_t chains_cut = 0;
  uint32_t data_blocks_dropped = 0;   // file entries that lost a data block
  uint32_t doubtful_blocks_kept = 0;  // doubtful blocks kept for changes not yet sent
  uint32_t entries_removed = 0;       // directory entries naming free inodes
  uint32_t bits_set = 0;              // bitmap bits in use but clear
  uint32_t bits_cleared = 0;          // bitmap bits set but unused
  uint32_t counters_fixed = 0;        // superblock counters changed
  std::vector<DamagedFile> files;     // by inode number
};

// The caller holds the container alone (open, or the exclusive lock).
// `report` may be nullptr.
[[nodiscard]] ResultCode CheckContainer(Container& c, CheckReport* report = nullptr);

}  // namespace vesk::core

#endif  // VESK_CORE_CONSISTENCY_CHECK_H_
