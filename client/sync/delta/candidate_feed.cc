#include "client/sync/delta/candidate_feed.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "platform/crash_guard.h"

namespace vesk::delta {
namespace {

// Candidates kept per segment: enough for any file that is not made of one
// checksum over and over; past it the search rolls over the rest itself.
constexpr size_t kMaxWindowsPerSegment = 1 << 16;
// A worker's read buffer, as large as the serial search's.
constexpr size_t kScanBufferSize = 2 << 20;
constexpr size_t kScanBufferBlocks = 4;
// Segments scanned ahead of the search, per thread: enough to keep every
// thread busy while the search tests one, few enough that a long match,
// which skips the segments it covers, wastes little.
constexpr size_t kLookaheadPerThread = 2;

}  // namespace

CandidateFeed::CandidateFeed(BlockSource& new_file, const SignatureIndex& index, uint64_t first,
                             uint64_t last_window, uint64_t segment_bytes, size_t max_windows,
                             unsigned threads)
    : new_file_(new_file),
      index_(index),
      first_(first),
      segment_bytes_(std::max<uint64_t>(segment_bytes, 1)),
      max_windows_(max_windows != 0 ? max_windows : kMaxWindowsPerSegment),
      lookahead_(kLookaheadPerThread * std::max(threads, 1u)) {
  const uint64_t span = last_window - first + 1;
  const size_t count = static_cast<size_t>((span + segment_bytes_ - 1) / segment_bytes_);
  segments_.resize(count);
  states_.assign(count, State::kWaiting);
  for (size_t k = 0; k < count; ++k) {
    segments_[k].first = first + k * segment_bytes_;
    segments_[k].stop = std::min(segments_[k].first + segment_bytes_, last_window + 1);
  }
  const size_t wanted = std::min<size_t>(threads > 0 ? threads - 1 : 0, count > 0 ? count - 1 : 0);
  workers_.reserve(wanted);
  for (size_t t = 0; t < wanted; ++t) {
    // Fewer workers than asked only means the search scans more itself.
    try {
      workers_.emplace_back([this] { WorkerLoop(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

CandidateFeed::~CandidateFeed() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  stopping_.store(true, std::memory_order_relaxed);
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool CandidateFeed::ClaimNext(size_t* k) {
  next_ = std::max(next_, current_);  // the search has passed the ones before
  if (stop_ || next_ >= segments_.size() || next_ >= current_ + lookahead_) return false;
  *k = next_++;
  states_[*k] = State::kScanning;
  return true;
}

void CandidateFeed::Scan(size_t k, ScratchBuffer* buffer) {
  Segment& segment = segments_[k];
  bool scanned = false;
  // A fault or an exception leaves the segment unscanned: the search then
  // reads it on its own thread, inside its own guard.
  const bool ran = platform::ContainFaults([&] {
    try {
      scanned = CollectCandidates(new_file_, index_, segment.first, segment.stop, max_windows_,
                                  &stopping_, buffer, &segment.list) == kVeskOk;
    } catch (const std::bad_alloc&) {
      scanned = false;
    }
  });
  segment.scanned = ran && scanned;
}

void CandidateFeed::WorkerLoop() {
  ScratchBuffer buffer;
  if (!buffer.Reserve(
          std::max<size_t>(kScanBufferSize, kScanBufferBlocks * size_t{index_.block_length()}))) {
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    size_t k = 0;
    if (ClaimNext(&k)) {
      lock.unlock();
      Scan(k, &buffer);
      lock.lock();
      states_[k] = State::kDone;
      changed_.notify_all();
      continue;
    }
    if (stop_ || next_ >= segments_.size()) return;
    changed_.wait(lock);
  }
}

CandidateFeed::Segment& CandidateFeed::SegmentAt(uint64_t offset, ScratchBuffer* buffer) {
  const size_t k = static_cast<size_t>((offset - first_) / segment_bytes_);
  std::unique_lock<std::mutex> lock(mu_);
  if (k > current_) {
    // The segments passed are the search's and done with; their lists go.
    for (size_t j = current_; j < k; ++j) {
      if (states_[j] == State::kDone) segments_[j].list.windows = {};
    }
    current_ = k;
    changed_.notify_all();  // the workers may look further ahead
  }
  for (;;) {
    if (states_[k] == State::kDone) return segments_[k];
    if (states_[k] == State::kWaiting) {
      // Unclaimed, so every segment from here on is: the search scans this
      // one, and the workers start after it.
      next_ = k + 1;
      states_[k] = State::kScanning;
      lock.unlock();
      Scan(k, buffer);
      lock.lock();
      states_[k] = State::kDone;
      changed_.notify_all();
      return segments_[k];
    }
    // A worker scans it: scan one further ahead meanwhile, or wait.
    size_t j = 0;
    if (ClaimNext(&j)) {
      lock.unlock();
      Scan(j, buffer);
      lock.lock();
      states_[j] = State::kDone;
      changed_.notify_all();
      continue;
    }
    changed_.wait(lock);
  }
}

}  // namespace vesk::delta
