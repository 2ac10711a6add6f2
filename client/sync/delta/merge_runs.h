// Turning the runs found in the old file into the final lists of a delta.
#ifndef VESK_CLIENT_SYNC_DELTA_MERGE_RUNS_H_
#define VESK_CLIENT_SYNC_DELTA_MERGE_RUNS_H_

#include <cstdint>
#include <vector>

#include "client/sync/delta/block_delta.h"

namespace vesk::delta {

// `runs` are sorted by new offset. Merges them, from the first to the last,
// each run against the last one kept:
//   1. a run that ends at or before the kept run's end lies inside it and is
//      dropped;
//   2. a run that starts inside the kept run loses its front up to the kept
//      run's end (old and new offsets move alike);
//   3. a run that then continues the kept run in both files (adjacent in the
//      new file and in the old) is joined to it;
//   4. any other run is kept.
// Empty runs are dropped. Afterwards the runs are sorted, do not overlap,
// and no two of them could be joined.
void MergeOldBlockRecords(std::vector<OldBlockRun>* runs);

// The runs of the new file of `new_size` bytes that no run of `old_runs`
// (merged as above) covers: its new data, in order, none empty.
std::vector<NewDataRun> NewDataRuns(const std::vector<OldBlockRun>& old_runs, uint64_t new_size);

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_MERGE_RUNS_H_
