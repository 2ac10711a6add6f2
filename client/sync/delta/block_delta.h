// The result of comparing a new file with an old one: runs of the new file
// that can be taken from the old file, and runs whose bytes must be sent.
// Together they cover the new file from 0 to new_size; within each list the
// runs are sorted by new offset and do not overlap, and no run is empty.
#ifndef VESK_CLIENT_SYNC_DELTA_BLOCK_DELTA_H_
#define VESK_CLIENT_SYNC_DELTA_BLOCK_DELTA_H_

#include <cstdint>
#include <vector>

namespace vesk::delta {

// Bytes [new_offset, new_offset + length) of the new file are the bytes
// [old_offset, old_offset + length) of the old file.
struct OldBlockRun {
  uint64_t old_offset;
  uint64_t new_offset;
  uint64_t length;
  bool operator==(const OldBlockRun&) const = default;
};

// Bytes [new_offset, new_offset + length) of the new file travel as data.
struct NewDataRun {
  uint64_t new_offset;
  uint64_t length;
  bool operator==(const NewDataRun&) const = default;
};

struct BlockDelta {
  uint64_t new_size = 0;
  uint64_t old_size = 0;
  std::vector<OldBlockRun> old_runs;
  std::vector<NewDataRun> new_runs;

  // The new file is the old file: equal sizes and one run over all of it
  // (or two empty files). Only then is there nothing to send; a file that
  // only got shorter is a change.
  bool Unchanged() const {
    if (new_size != old_size || !new_runs.empty()) return false;
    if (old_runs.empty()) return new_size == 0;
    return old_runs.size() == 1 && old_runs[0] == OldBlockRun{0, 0, new_size};
  }
};

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_BLOCK_DELTA_H_
