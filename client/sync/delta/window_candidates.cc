#include "client/sync/delta/window_candidates.h"

#include <algorithm>

#include "client/sync/delta/window_scan.h"
#include "util/rolling_sum.h"
#include "util/vesk_util.h"

namespace vesk::delta {

ResultCode CollectCandidates(BlockSource& new_file, const SignatureIndex& index, uint64_t first,
                             uint64_t stop, size_t max_windows, const std::atomic<bool>* abandon,
                             ScratchBuffer* buffer, CandidateList* list) {
  list->complete_to = first;
  const uint32_t q = index.block_length();
  if (q == 0 || buffer->size() < q) return kVeskError;
  const SignatureIndex::Filter filter = index.filter();
  uint8_t* const bytes = buffer->data();
  uint64_t start = first;  // the first window of the next read
  while (start < stop) {
    if (abandon != nullptr && abandon->load(std::memory_order_relaxed)) return kVeskOk;
    // The windows from start to stop - 1 need the bytes up to stop - 1 + q.
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(buffer->size(), stop - 1 + q - start));
    size_t got = 0;
    const ResultCode rc = new_file.Read(start, bytes, want, &got);
    if (rc != kVeskOk) return rc;
    if (got != want) return kVeskError;

    Rollsum state{};
    RollsumUpdate(&state, bytes, q);
    uint32_t s1 = state.s1;
    uint32_t s2 = state.s2;
    const size_t last = want - q;
    for (size_t i = 0;;) {
      i = ScanForCandidate(bytes, i, last, q, filter, &s1, &s2);
      if (i == kNoCandidate) break;
      // The filter lets a few windows in 256 through; the exact set of
      // checksums drops all but real collisions with a signed block.
      const uint32_t weak = WeakKey(s1, s2);
      if (index.HasWeak(weak)) {
        if (list->windows.size() == max_windows) {
          list->complete_to = start + i;
          return kVeskOk;
        }
        list->windows.push_back({start + i, HeadOf(bytes + i, q), weak});
      }
      if (i == last) break;
      util::RollWeakSums(bytes[i], bytes[i + q], q, &s1, &s2);
      ++i;
    }
    start += last + 1;
    list->complete_to = start;
  }
  return kVeskOk;
}

}  // namespace vesk::delta
