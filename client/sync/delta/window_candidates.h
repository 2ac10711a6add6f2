// The scan half of the rolling search on its own: the windows of a stretch
// of the new file whose weak checksum some signature has. It depends only on
// the bytes and on the checksums the index was built with, never on which
// signatures are taken, so stretches can be scanned on other threads ahead
// of the search, which then tests only these windows.
#ifndef VESK_CLIENT_SYNC_DELTA_WINDOW_CANDIDATES_H_
#define VESK_CLIENT_SYNC_DELTA_WINDOW_CANDIDATES_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "client/sync/delta/block_signatures.h"
#include "client/sync/delta/block_source.h"
#include "client/sync/delta/scratch_buffer.h"
#include "util/result_code.h"

namespace vesk::delta {

// A window the search must test: everything the test needs before it reads
// the window itself.
struct WindowCandidate {
  uint64_t new_offset;  // where the window starts
  uint64_t head;        // HeadOf its bytes
  uint32_t weak;        // its weak checksum
};

// The candidates of a stretch, in order of offset.
struct CandidateList {
  std::vector<WindowCandidate> windows;
  // Every window starting before this offset was scanned; a list cut short
  // (too many candidates, or the scan abandoned) ends before the stretch.
  uint64_t complete_to = 0;
};

// Scans the windows of the index's block length that start in [first, stop)
// (so it reads the new file's bytes up to stop - 1 + block length) and
// appends the candidates to `list`, at most `max_windows` of them. `buffer`
// must hold at least one block. Stops early, the list then cut short, once
// `abandon` is set. A read that fails or comes back short is an error: the
// caller then searches the stretch itself, as the serial search does.
[[nodiscard]] ResultCode CollectCandidates(BlockSource& new_file, const SignatureIndex& index,
                                           uint64_t first, uint64_t stop, size_t max_windows,
                                           const std::atomic<bool>* abandon, ScratchBuffer* buffer,
                                           CandidateList* list);

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_WINDOW_CANDIDATES_H_
