// WriteDiffFile: the delta of a changed file, written as a delta diff file.
#ifndef VESK_CLIENT_SYNC_DELTA_DIFF_FILE_WRITER_H_
#define VESK_CLIENT_SYNC_DELTA_DIFF_FILE_WRITER_H_

#include <cstdint>

#include "client/sync/delta/block_delta.h"
#include "client/sync/delta/block_source.h"
#include "util/result_code.h"

namespace vesk::delta {

// Computes the delta of `new_file` against `old_file` and writes it into
// `diff` (see diff_file_format.h), finishing it at its full size, which
// goes to *diff_size. When the content is unchanged nothing is written, the
// sink is not finished and *diff_size is 0. On any failure the sink is not
// finished either (its owner throws it away) and *diff_size is 0: a finished
// diff file always holds every run's data.
[[nodiscard]] ResultCode WriteDiffFile(BlockSource& new_file, BlockSource& old_file,
                                       BlockSink& diff, uint64_t* diff_size);

// Writes an already computed `delta` of `new_file` the same way, unchanged
// or not.
[[nodiscard]] ResultCode WriteDeltaDiffFile(const BlockDelta& delta, BlockSource& new_file,
                                            BlockSink& diff, uint64_t* diff_size);

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_DIFF_FILE_WRITER_H_
