// Scans the stretch of the new file that one gap's search will roll over,
// cut into segments, on worker threads a few segments ahead of the search.
// The search still tests windows one after the other on its own thread, so
// what it finds is what the serial scan finds; the workers only take the
// rolling checksum, by far the larger part of its cost, off that thread.
#ifndef VESK_CLIENT_SYNC_DELTA_CANDIDATE_FEED_H_
#define VESK_CLIENT_SYNC_DELTA_CANDIDATE_FEED_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "client/sync/delta/block_signatures.h"
#include "client/sync/delta/block_source.h"
#include "client/sync/delta/scratch_buffer.h"
#include "client/sync/delta/window_candidates.h"

namespace vesk::delta {

class CandidateFeed {
 public:
  // A segment as the search receives it: the windows starting in
  // [first, stop). When `scanned` is false, the segment's scan failed (a
  // read error, a short read, no memory) and the search must roll over it
  // itself, which meets the failure where the serial search would.
  struct Segment {
    uint64_t first = 0;
    uint64_t stop = 0;
    bool scanned = false;
    CandidateList list;
  };

  // The windows starting in [first, last_window] of `index`'s block length,
  // in segments of `segment_bytes`, scanned by up to `threads` threads (the
  // caller's among them). A segment keeps at most `max_windows` candidates
  // (0: a default), the search rolling over the rest itself. Both files and the index must outlive
  // the feed; the index may not be rebuilt meanwhile.
  CandidateFeed(BlockSource& new_file, const SignatureIndex& index, uint64_t first,
                uint64_t last_window, uint64_t segment_bytes, size_t max_windows, unsigned threads);
  // Stops the workers and joins them.
  ~CandidateFeed();
  CandidateFeed(const CandidateFeed&) = delete;
  CandidateFeed& operator=(const CandidateFeed&) = delete;

  // The segment that holds the window at `offset`, scanned. Offsets asked
  // for never go down; segments before the one returned are dropped, and
  // the workers skip them. The caller's thread scans a segment itself
  // rather than wait idle. `buffer` is the caller's read buffer.
  Segment& SegmentAt(uint64_t offset, ScratchBuffer* buffer);

  size_t segment_count() const { return segments_.size(); }
  size_t worker_count() const { return workers_.size(); }

 private:
  enum class State : uint8_t { kWaiting, kScanning, kDone };

  void WorkerLoop();
  // Claims the next segment worth scanning, or returns false; with mu_ held.
  bool ClaimNext(size_t* k);
  // Scans segment k without mu_ held, then marks it done.
  void Scan(size_t k, ScratchBuffer* buffer);

  BlockSource& new_file_;
  const SignatureIndex& index_;
  const uint64_t first_;
  const uint64_t segment_bytes_;
  const size_t max_windows_;
  size_t lookahead_;  // segments scanned at most ahead of the search's

  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_: which segments are claimed, scanned and wanted. Each
  // segment's contents belong to the thread that claimed it until its state
  // becomes kDone, then to the search.
  std::vector<Segment> segments_;
  std::vector<State> states_;
  size_t next_ = 0;     // no segment from here on is claimed
  size_t current_ = 0;  // the segment the search is in
  bool stop_ = false;
  std::atomic<bool> stopping_{false};  // stop_, read by scans in progress

  std::vector<std::thread> workers_;
};

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_CANDIDATE_FEED_H_
