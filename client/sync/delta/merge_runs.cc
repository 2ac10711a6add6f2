/*
 * Merges the found runs in place by packing the kept ones at the vector's front, then walks sorted
 * runs to list the stretches of the new file that none of them covers.
 */
#include "client/sync/delta/merge_runs.h"

#include <cstddef>

namespace vesk::delta {

void MergeOldBlockRecords(std::vector<OldBlockRun>* runs) {
  size_t kept = 0;  // runs[0, kept) are final; runs[kept - 1] is the last one kept
  for (size_t i = 0; i < runs->size(); ++i) {
    OldBlockRun cur = (*runs)[i];
    if (cur.length == 0) continue;
    if (kept > 0) {
      OldBlockRun& prev = (*runs)[kept - 1];
      const uint64_t prev_end = prev.new_offset + prev.length;
      if (cur.new_offset + cur.length <= prev_end) continue;
      // Example: kept {0,0,100} and current {90,90,30} give d = 10, so current becomes
      // {100,100,20}. The join check below then makes the kept run {0,0,120}.
      if (cur.new_offset < prev_end) {
        const uint64_t d = prev_end - cur.new_offset;
        cur.old_offset += d;
        cur.new_offset += d;
        cur.length -= d;
      }
      if (cur.new_offset == prev_end && cur.old_offset == prev.old_offset + prev.length) {
        prev.length += cur.length;
        continue;
      }
    }
    (*runs)[kept++] = cur;
  }
  // The slots from `kept` on hold runs already copied forward or dropped.
  runs->resize(kept);
}

std::vector<NewDataRun> NewDataRuns(const std::vector<OldBlockRun>& old_runs, uint64_t new_size) {
  std::vector<NewDataRun> out;
  uint64_t covered = 0;  // [0, covered) is taken from the old file or listed
  for (const OldBlockRun& run : old_runs) {
    if (run.new_offset > covered) out.push_back({covered, run.new_offset - covered});
    // `covered` only grows, so a run lying inside earlier ones never moves it back.
    if (run.new_offset + run.length > covered) covered = run.new_offset + run.length;
  }
  if (new_size > covered) out.push_back({covered, new_size - covered});
  return out;
}

}  // namespace vesk::delta
