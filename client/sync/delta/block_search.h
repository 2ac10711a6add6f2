// The rolling search of one gap of the new file for blocks of the old file.
#ifndef VESK_CLIENT_SYNC_DELTA_BLOCK_SEARCH_H_
#define VESK_CLIENT_SYNC_DELTA_BLOCK_SEARCH_H_

#include <cstdint>
#include <vector>

#include "client/sync/delta/block_delta.h"
#include "client/sync/delta/block_signatures.h"
#include "client/sync/delta/block_source.h"
#include "client/sync/delta/scratch_buffer.h"
#include "util/result_code.h"

namespace vesk::delta {

// Buffers of one delta, kept between gaps so they are allocated once.
struct SearchScratch {
  ScratchBuffer window;  // new bytes the rolling checksum runs over
  ScratchBuffer mine;    // new bytes of a comparison
  ScratchBuffer theirs;  // old bytes of a comparison
};

// How many bytes from new offset `new_at` on equal the old file's from
// `old_at` on, at most `limit`: *count. CountEqualBackward does the same
// for the bytes just before `new_at` and `old_at`.
[[nodiscard]] ResultCode CountEqualForward(BlockSource& new_file, BlockSource& old_file,
                                           uint64_t new_at, uint64_t old_at, uint64_t limit,
                                           SearchScratch* scratch, uint64_t* count);
[[nodiscard]] ResultCode CountEqualBackward(BlockSource& new_file, BlockSource& old_file,
                                            uint64_t new_at, uint64_t old_at, uint64_t limit,
                                            SearchScratch* scratch, uint64_t* count);

// Work on a region this long or longer is spread over threads. A thread
// costs little to start, but on a busy machine it may wait a while for a
// processor, and the work waits for its last thread: only a long region
// gains enough to pay for that.
inline constexpr uint64_t kParallelFrom = 32 << 20;

// How a gap's search may spread over threads. The runs it finds are the
// same whatever these say; they only set how the rolling checksum's work is
// cut up. A search this long or longer scans its stretch of the new file
// in segments on worker threads, ahead of the tests on the caller's thread.
struct SearchOptions {
  unsigned threads = 0;                    // at most; 0: the processors this thread may use
  uint64_t parallel_from = kParallelFrom;  // shorter searches stay on the caller's thread
  uint64_t segment_bytes = 0;              // 0: a few segments per thread, 1 to 8 MiB each
  size_t segment_windows = 0;              // windows kept per segment; 0: 65,536
};

// The threads `options` allow: what they say, else the processors this
// thread may run on, at most a few.
unsigned SearchThreads(const SearchOptions& options);

// Whether a run saves more data than its entries cost in the map.
bool WorthARun(const OldBlockRun& run);

// Searches the new file's bytes [gap_offset, gap_offset + gap_length) for
// the blocks that `index` signed, and appends a run for each match, in
// order. A window matches when its weak checksum, its first bytes and then
// all its bytes equal those of a signed block not yet taken;
// the block is taken and the run grown backwards and forwards for as long
// as the bytes of both files stay equal, never outside the gap and never
// back over the previous run. A run shorter than what its map entries would
// cost is dropped. So the runs appended are sorted, do not overlap, lie
// inside the gap, and each one is byte-verified. Worker threads, if any,
// only read the new file and are joined before it returns; the new file
// must take reads from several threads at once.
[[nodiscard]] ResultCode SearchGap(BlockSource& new_file, BlockSource& old_file,
                                   SignatureIndex& index, uint64_t gap_offset, uint64_t gap_length,
                                   SearchScratch* scratch, std::vector<OldBlockRun>* runs,
                                   const SearchOptions& options = {});

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_BLOCK_SEARCH_H_
