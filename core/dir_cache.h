// Searches of a directory: by name (with a cursor), by inode number and by
// the server's file id, all through one process-wide cache that holds the
// whole data of the directory read last.
//
// The cache is keyed by everything that can make its copy stale: slot,
// container, inode number and the inode's GUID (a deleted and recreated
// inode gets a new one), its change counter (every add and delete), its
// chain (a truncation), and an epoch that every format, open and close of a
// volume, every set-parent and every consistency check moves on. A search
// that finds any of these changed reads the directory again.
//
// Callers hold the container's shared lock. The cache has its own mutex,
// held from the test whether to refill until the copy has been made; copies
// handed out are the caller's (free them with free).
#ifndef VESK_CORE_DIR_CACHE_H_
#define VESK_CORE_DIR_CACHE_H_

#include <cstdint>

#include "core/container.h"
#include "core/records.h"
#include "util/result_code.h"

namespace vesk::core {

// The first used record at or after offset *cursor whose name equals `name`
// (name_length units, under the drive's case fold) or, for name_length 0,
// any used record. On a match *copy is set and *cursor moves to the next
// record. No match: kVeskOk with *copy nullptr. kVeskError for an inode that
// is not a directory, a cursor that is not a record's offset, or damage.
[[nodiscard]] ResultCode FindEntryByName(Container& c, uint32_t dir, uint32_t* cursor,
                                         const char16_t* name, uint32_t name_length,
                                         DirEntryHeader** copy);

// The first used record naming inode `inode`.
[[nodiscard]] ResultCode LookupEntryByInode(Container& c, uint32_t dir, uint32_t inode,
                                            DirEntryHeader** copy);

// The first used record whose inode (in the same container) has file id
// `file_id`.
[[nodiscard]] ResultCode LookupEntryByFileId(Container& c, uint32_t dir, uint64_t file_id,
                                             DirEntryHeader** copy);

// Makes every cached copy stale.
void InvalidateDirectoryCache();
// Moves with every InvalidateDirectoryCache: other caches of directory
// contents stamp themselves with it.
uint64_t DirectoryCacheEpoch();

}  // namespace vesk::core

#endif  // VESK_CORE_DIR_CACHE_H_
