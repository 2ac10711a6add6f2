/*
 * Keeps, for each drive slot, a set of server file ids that is recorded between BeginTreeRead and
 * EndTreeRead, each slot behind its own mutex. Ids noted while no read is open are dropped, and
 * queries outside an open read answer false.
 */
#include "client/sync/queue/tree_read.h"

#include <mutex>
#include <unordered_set>

#include "client/volume/drive_index.h"

namespace vesk::client {
namespace {

// Per drive slot: the ids our creates were given during a tree read.
struct TreeRead {
  std::mutex lock;
  bool open = false;
  std::unordered_set<uint64_t> answered;
};
TreeRead g_tree_reads[kDriveCount];

}  // namespace

void BeginTreeRead(int32_t drive) {
  if (!IsDriveIndex(drive)) return;
  std::lock_guard<std::mutex> guard(g_tree_reads[drive].lock);
  g_tree_reads[drive].open = true;
  // Clearing on begin as well as on end keeps ids from an earlier read that was never ended out of
  // the new one.
  g_tree_reads[drive].answered.clear();
}

void EndTreeRead(int32_t drive) {
  if (!IsDriveIndex(drive)) return;
  std::lock_guard<std::mutex> guard(g_tree_reads[drive].lock);
  g_tree_reads[drive].open = false;
  g_tree_reads[drive].answered.clear();
}

void NoteOwnCreateAnswered(int32_t drive, uint64_t file_id) {
  // Id 0 is never recorded, and a bad drive index is ignored rather than indexing the array.
  if (!IsDriveIndex(drive) || file_id == 0) return;
  std::lock_guard<std::mutex> guard(g_tree_reads[drive].lock);
  if (g_tree_reads[drive].open) g_tree_reads[drive].answered.insert(file_id);
}

bool AnsweredDuringTreeRead(int32_t drive, uint64_t file_id) {
  if (!IsDriveIndex(drive)) return false;
  std::lock_guard<std::mutex> guard(g_tree_reads[drive].lock);
  return g_tree_reads[drive].open && g_tree_reads[drive].answered.count(file_id) != 0;
}

}  // namespace vesk::client
