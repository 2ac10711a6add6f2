// ApplyDiffFile: rebuilds a file from its base and a delta diff file.
#ifndef VESK_CLIENT_SYNC_DELTA_DIFF_FILE_READER_H_
#define VESK_CLIENT_SYNC_DELTA_DIFF_FILE_READER_H_

#include <cstdint>

#include "client/sync/delta/block_source.h"
#include "util/result_code.h"

namespace vesk::delta {

struct ApplyLimits {
  // Largest map accepted; the map is read into memory whole.
  uint64_t max_map_length = 64ULL << 20;
  // Largest file the delta may build; callers pass what they can store.
  uint64_t max_target_size = 64ULL << 30;
};

// Applies the delta diff file `diff` to `base` and writes the new content
// into the empty `target`: every OrgNews run from the base, then every News
// run with a positive length from the diff's data; the target's size is the
// end of the furthest run. A diff file usually comes from the server, so
// before anything is written every part of it is checked: the ten digits,
// the map's length and encoding, every run against the base, the data and
// the limits, that the data fills the file exactly, that the runs leave no
// hole in the target, and that the runs together copy at most twice the
// target's size. Runs may overlap, and a byte may be written by any number
// of them (the later run wins): the merge that other writers follow leaves
// runs that end at the same place, so a per-byte bound would refuse files
// they make. The bound on the total is what keeps a file of repeated runs
// from making the reader work without end.
// A file that fails a check gets kVeskError (and a debug line saying why)
// and the target is left untouched. A read or write failure while copying
// returns its status, the target unfinished. *target_size gets the size on
// success, else 0.
[[nodiscard]] ResultCode ApplyDiffFile(BlockSource& base, BlockSource& diff, BlockSink& target,
                                       const ApplyLimits& limits, uint64_t* target_size);

// ApplyDiffFile into a `target` that already holds a copy of the base (a
// stored-block copy is much cheaper than rewriting every byte): runs that
// would copy base bytes onto the same place are not written again, unless
// a run written before them overlaps them. The same checks come first, and
// a refused file leaves the target untouched.
[[nodiscard]] ResultCode ApplyDiffFileOverBase(BlockSource& base, BlockSource& diff,
                                               BlockSink& target, const ApplyLimits& limits,
                                               uint64_t* target_size);

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_DIFF_FILE_READER_H_
