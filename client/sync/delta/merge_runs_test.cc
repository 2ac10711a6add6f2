/*
 * Table-driven checks of the two run helpers. Each case gives its input and the exact expected
 * list, and a mismatch is reported under the case's name.
 */
#include "client/sync/delta/merge_runs.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesk::delta {
namespace {

using Runs = std::vector<OldBlockRun>;

// `out` is the whole list expected after merging, in order.
struct MergeCase {
  const char* name;
  Runs in;  // {old, new, length}, sorted by new offset
  Runs out;
};

// Trace of "drop then trim": {300,10,40} ends at 50, inside the kept run ending at 100, so it is
// dropped. {600,40,80} ends at 120 and loses 60 to become {660,100,20}. It is not joined, as old
// offset 660 is not 100.
TEST(MergeOldBlockRecords, Rules) {
  const MergeCase kCases[] = {
      {"empty", {}, {}},
      {"contiguous in both files: joined", {{0, 0, 10}, {10, 10, 5}}, {{0, 0, 15}}},
      {"chain of three joined", {{0, 0, 10}, {10, 10, 5}, {15, 15, 1}}, {{0, 0, 16}}},
      {"adjacent in the new file only: kept", {{0, 0, 10}, {50, 10, 5}}, {{0, 0, 10}, {50, 10, 5}}},
      {"adjacent in the old file only: kept", {{0, 0, 10}, {10, 20, 5}}, {{0, 0, 10}, {10, 20, 5}}},
      {"inside: dropped", {{0, 0, 100}, {500, 10, 20}}, {{0, 0, 100}}},
      {"inside, same end: dropped", {{0, 0, 100}, {500, 90, 10}}, {{0, 0, 100}}},
      {"overlap: front trimmed", {{0, 0, 100}, {500, 90, 30}}, {{0, 0, 100}, {510, 100, 20}}},
      {"overlap, then contiguous: trimmed and joined", {{0, 0, 100}, {90, 90, 30}}, {{0, 0, 120}}},
      {"same start, longer: trimmed", {{0, 0, 10}, {500, 0, 30}}, {{0, 0, 10}, {510, 10, 20}}},
      {"empty run: dropped", {{0, 0, 10}, {7, 10, 0}, {50, 20, 5}}, {{0, 0, 10}, {50, 20, 5}}},
      // A run dropped as inside must not leave its successor overlapping the
      // run before it.
      {"drop then trim against the kept run",
       {{0, 0, 100}, {300, 10, 40}, {600, 40, 80}},
       {{0, 0, 100}, {660, 100, 20}}},
      {"disjoint: kept", {{5, 0, 3}, {0, 10, 3}}, {{5, 0, 3}, {0, 10, 3}}},
  };
  for (const MergeCase& c : kCases) {
    // A copy, because the merge works in place and the table is const.
    Runs runs = c.in;
    MergeOldBlockRecords(&runs);
    EXPECT_EQ(runs, c.out) << c.name;
  }
}

struct NewDataCase {
  const char* name;
  Runs old_runs;
  uint64_t size;
  std::vector<NewDataRun> out;
};

// Trace of "head, middle and tail": the run at 10 gives {0,10} and covers up to 20. The run at 40
// gives {20,20} and covers up to 50. The size of 60 leaves {50,10}.
TEST(NewDataRuns, FillWhatTheOldRunsLeave) {
  const NewDataCase kCases[] = {
      {"no old run: the whole file", {}, 100, {{0, 100}}},
      {"empty file", {}, 0, {}},
      {"head, middle and tail", {{0, 10, 10}, {0, 40, 10}}, 60, {{0, 10}, {20, 20}, {50, 10}}},
      {"old runs cover everything", {{0, 0, 30}, {0, 30, 30}}, 60, {}},
      {"old run over a shortened file", {{0, 0, 50}}, 50, {}},
  };
  for (const NewDataCase& c : kCases) {
    EXPECT_EQ(NewDataRuns(c.old_runs, c.size), c.out) << c.name;
  }
}

}  // namespace
}  // namespace vesk::delta
