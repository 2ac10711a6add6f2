#include "client/sync/delta/compute_delta.h"

#include <algorithm>
#include <new>

#include "client/sync/delta/block_length.h"
#include "client/sync/delta/block_search.h"
#include "client/sync/delta/block_signatures.h"
#include "client/sync/delta/equal_blocks.h"
#include "client/sync/delta/merge_runs.h"
#include "platform/crash_guard.h"

namespace vesk::delta {
namespace {

struct Gap {
  uint64_t offset;
  uint64_t length;
};

// The regions of the new file between its equal blocks, in order.
std::vector<Gap> GapsBetween(const std::vector<uint64_t>& equal, uint64_t new_size) {
  std::vector<Gap> gaps;
  uint64_t next = 0;  // first byte not yet in an equal block or a gap
  for (uint64_t block : equal) {
    const uint64_t start = block * kDeltaBlockSize;
    if (start > next) gaps.push_back({next, start - next});
    next = start + kDeltaBlockSize;
  }
  if (new_size > next) gaps.push_back({next, new_size - next});
  return gaps;
}

// Finds the runs of one gap that starts inside the old file. An edit inside
// a block leaves the bytes around it as they were, so the gap's head is
// first matched against the old file at the same place and its tail against
// the old file where it ends (its end, for the last gap; the same place,
// before an equal block), byte for byte. What is left in the middle is
// searched with the rolling checksum for blocks of the old file's region at
// the gap's place; a shorter old file is signed only as far as it reaches.
[[nodiscard]] ResultCode SearchOneGap(BlockSource& new_file, BlockSource& old_file, const Gap& gap,
                                      SignatureIndex* index, SearchScratch* scratch,
                                      std::vector<OldBlockRun>* runs) {
  const uint64_t new_size = new_file.Size();
  const uint64_t old_size = old_file.Size();
  uint64_t start = gap.offset;
  uint64_t end = gap.offset + gap.length;

  uint64_t count = 0;
  ResultCode rc = CountEqualForward(new_file, old_file, start, start, end - start, scratch, &count);
  if (rc != kVeskOk) return rc;
  const OldBlockRun head{start, start, count};
  if (WorthARun(head)) {
    runs->push_back(head);
    start += count;
  }

  const uint64_t old_end = end == new_size ? old_size : end;
  rc = CountEqualBackward(new_file, old_file, end, old_end, end - start, scratch, &count);
  if (rc != kVeskOk) return rc;
  const OldBlockRun tail{old_end - count, end - count, count};
  const bool keep_tail = WorthARun(tail);
  if (keep_tail) end -= count;

  const uint64_t region = std::min(gap.length, old_size - gap.offset);
  const uint32_t block_length =
      DeltaBlockLength(static_cast<int64_t>(std::min<uint64_t>(region, INT64_MAX)));
  // A region of 512 MiB or more has no block length: its bytes stay new data.
  if (block_length != 0 && end - start >= block_length) {
    const unsigned threads = region >= kParallelFrom ? SearchThreads({}) : 1;
    rc = index->Build(old_file, gap.offset, region, block_length, threads);
    if (rc != kVeskOk) return rc;
    rc = SearchGap(new_file, old_file, *index, start, end - start, scratch, runs);
    if (rc != kVeskOk) return rc;
  }
  if (keep_tail) runs->push_back(tail);
  return kVeskOk;
}

[[nodiscard]] ResultCode Compute(BlockSource& new_file, BlockSource& old_file, BlockDelta* delta) {
  const uint64_t new_size = new_file.Size();
  const uint64_t old_size = old_file.Size();
  delta->new_size = new_size;
  delta->old_size = old_size;

  std::vector<uint64_t> equal;
  uint64_t equal_count = 0;
  ResultCode rc = CountEqualBlocks(new_file, old_file, &equal, &equal_count);
  if (rc != kVeskOk) return rc;

  // Runs are made in order of new offset: equal blocks, then each gap's
  // matches, which lie inside the gap.
  std::vector<OldBlockRun>& runs = delta->old_runs;
  for (uint64_t block : equal) {
    const uint64_t start = block * kDeltaBlockSize;
    runs.push_back({start, start, std::min(kDeltaBlockSize, new_size - start)});
  }

  SignatureIndex index;
  SearchScratch scratch;
  for (const Gap& gap : GapsBetween(equal, new_size)) {
    if (gap.offset >= old_size) continue;  // nothing of the old file to look in
    rc = SearchOneGap(new_file, old_file, gap, &index, &scratch, &runs);
    if (rc != kVeskOk) return rc;
  }

  std::stable_sort(runs.begin(), runs.end(), [](const OldBlockRun& x, const OldBlockRun& y) {
    return x.new_offset < y.new_offset;
  });
  MergeOldBlockRecords(&runs);
  delta->new_runs = NewDataRuns(runs, new_size);
  return kVeskOk;
}

}  // namespace

[[nodiscard]] ResultCode ComputeBlockDelta(BlockSource& new_file, BlockSource& old_file,
                                           BlockDelta* delta) {
  *delta = BlockDelta{};
  // Running out of memory is a plain failure; any other exception is a
  // fault, recorded in a crash dump.
  const ResultCode rc = platform::GuardedCall(kVeskError, [&]() -> ResultCode {
    try {
      return Compute(new_file, old_file, delta);
    } catch (const std::bad_alloc&) {
      return kVeskNoMoreMemory;
    }
  });
  if (rc != kVeskOk) *delta = BlockDelta{};
  return rc;
}

}  // namespace vesk::delta
