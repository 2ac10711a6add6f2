#include "client/sync/delta/block_search.h"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "client/sync/delta/candidate_feed.h"
#include "client/sync/delta/window_scan.h"
#include "platform/crash_guard.h"
#include "util/rolling_sum.h"
#include "util/vesk_util.h"

namespace vesk::delta {
namespace {

// New bytes read per refill of the rolling window: the first read of a
// search is short, since a match often comes soon after the last run, and
// each refill doubles it up to the buffer's size. Each refill restarts the
// checksum over one block, so a read is always a few blocks long.
constexpr size_t kWindowBufferSize = 2 << 20;
constexpr size_t kFirstWindowRead = 4 << 10;
constexpr size_t kBlocksPerWindowRead = 4;
// Signatures with one weak checksum tried per window at most, so data made
// to collide cannot make the search quadratic.
constexpr int kMaxCandidates = 64;
// First comparison length when a run is grown; it grows 8x per round, since
// most runs end soon after the edit that stopped them.
constexpr size_t kFirstGrowStep = 512;

// Bytes of a varint in the map.
uint64_t VarintSize(uint64_t v) { return (static_cast<uint64_t>(std::bit_width(v | 1)) + 6) / 7; }

// Pieces in which two files are compared: small, since most comparisons
// end soon, and small enough for the allocator to reuse between calls.
constexpr size_t kComparePiece = 64 << 10;

// Sizes the buffers for blocks of `q` bytes (0: comparisons only).
[[nodiscard]] ResultCode PrepareScratch(size_t q, SearchScratch* scratch) {
  const size_t compare = std::max(kComparePiece, q);
  const bool ok =
      (q == 0 || scratch->window.Reserve(std::max(kWindowBufferSize, kBlocksPerWindowRead * q))) &&
      scratch->mine.Reserve(compare) && scratch->theirs.Reserve(compare);
  return ok ? kVeskOk : kVeskNoMoreMemory;
}

size_t CommonPrefix(const uint8_t* a, const uint8_t* b, size_t n) {
  if (std::memcmp(a, b, n) == 0) return n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

size_t CommonSuffix(const uint8_t* a, const uint8_t* b, size_t n) {
  if (std::memcmp(a, b, n) == 0) return n;
  size_t i = n;  // a[i..n) == b[i..n)
  for (; i >= 8; i -= 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i - 8, 8);
    std::memcpy(&y, b + i - 8, 8);
    if (x != y) break;
  }
  while (i > 0 && a[i - 1] == b[i - 1]) --i;
  return n - i;
}

uint64_t SegmentBytes(const SearchOptions& options, uint64_t span, unsigned threads) {
  constexpr uint64_t kMinSegment = 1 << 20;
  constexpr uint64_t kMaxSegment = 8 << 20;
  constexpr uint64_t kSegmentsPerThread = 4;
  if (options.segment_bytes != 0) return options.segment_bytes;
  return std::clamp(span / (kSegmentsPerThread * threads), kMinSegment, kMaxSegment);
}

class GapSearch {
 public:
  GapSearch(BlockSource& new_file, BlockSource& old_file, SignatureIndex& index,
            SearchScratch& scratch)
      : new_file_(new_file), old_file_(old_file), index_(index), s_(scratch) {}

  [[nodiscard]] ResultCode Run(uint64_t gap_offset, uint64_t gap_length,
                               const SearchOptions& options, std::vector<OldBlockRun>* runs);

 private:
  // The search proper: match after match from gap_offset on, the windows
  // taken from `feed` when there is one.
  [[nodiscard]] ResultCode Walk(uint64_t gap_offset, uint64_t end, CandidateFeed* feed,
                                std::vector<OldBlockRun>* runs);
  // On a match, *found is set and the signature is taken. Both find the
  // first window from `from` on that matches; the second takes the windows
  // to test from a feed scanned on other threads.
  [[nodiscard]] ResultCode FindMatch(uint64_t from, uint64_t end, OldBlockRun* match, bool* found);
  [[nodiscard]] ResultCode FindMatchInFeed(CandidateFeed& feed, uint64_t from, uint64_t end,
                                           OldBlockRun* match, bool* found);
  // `window` holds the window's bytes, or is null: they are read when a
  // signature's head asks for them.
  [[nodiscard]] ResultCode TryWindow(uint32_t weak, uint64_t window_head, const uint8_t* window,
                                     uint64_t new_offset, OldBlockRun* match, bool* found);
  [[nodiscard]] ResultCode GrowBackward(uint64_t floor, OldBlockRun* run);
  [[nodiscard]] ResultCode GrowForward(uint64_t end, OldBlockRun* run);

  BlockSource& new_file_;
  BlockSource& old_file_;
  SignatureIndex& index_;
  SearchScratch& s_;
  const uint32_t q_ = index_.block_length();
  // old offset - new offset of the last run (modulo 2^64): the block on the
  // same diagonal is tried first, so a run interrupted by an overwrite picks
  // up the same alignment again.
  bool have_shift_ = false;
  uint64_t shift_ = 0;
  // A read of the new file came back short: it ended before the gap, and
  // the search goes no further.
  bool new_file_ended_ = false;
};

ResultCode GapSearch::Run(uint64_t gap_offset, uint64_t gap_length, const SearchOptions& options,
                          std::vector<OldBlockRun>* runs) {
  if (q_ == 0 || index_.size() == 0) return kVeskOk;
  const uint64_t end = gap_offset + gap_length;
  // The windows the search may roll over are those from gap_offset to
  // end - q_, whatever it finds; a long stretch of them is scanned ahead.
  std::optional<CandidateFeed> feed;
  const unsigned threads = SearchThreads(options);
  if (threads > 1 && gap_length >= q_ && gap_length >= options.parallel_from) {
    try {
      feed.emplace(new_file_, index_, gap_offset, end - q_,
                   SegmentBytes(options, gap_length, threads), options.segment_windows, threads);
    } catch (const std::bad_alloc&) {
      // Short of memory the search still runs, on this thread alone.
    }
  }
  if (!feed) return Walk(gap_offset, end, nullptr, runs);
  // A fault while the workers run would otherwise jump past the feed and
  // leave them reading through it: it ends the search here instead, where
  // the feed is stopped and joined on the way out, with the failure a
  // faulted search has.
  ResultCode rc = kVeskError;
  if (!platform::ContainFaults([&] { rc = Walk(gap_offset, end, &*feed, runs); })) {
    return kVeskError;
  }
  return rc;
}

ResultCode GapSearch::Walk(uint64_t gap_offset, uint64_t end, CandidateFeed* feed,
                           std::vector<OldBlockRun>* runs) {
  uint64_t pos = gap_offset;  // nothing before pos may join a new run
  while (end - pos >= q_) {
    OldBlockRun match;
    bool found = false;
    ResultCode rc = feed != nullptr ? FindMatchInFeed(*feed, pos, end, &match, &found)
                                    : FindMatch(pos, end, &match, &found);
    if (rc != kVeskOk) return rc;
    if (!found) break;
    rc = GrowBackward(pos, &match);
    if (rc != kVeskOk) return rc;
    rc = GrowForward(end, &match);
    if (rc != kVeskOk) return rc;
    // A run too short to pay for itself stays new data; its signature is
    // spent all the same, so a repetitive gap cannot try it again and again.
    if (WorthARun(match)) {
      runs->push_back(match);
      have_shift_ = true;
      shift_ = match.old_offset - match.new_offset;
    }
    pos = match.new_offset + match.length;
  }
  return kVeskOk;
}

// Rolls a window of q_ bytes over [from, end) and stops at the first window
// that matches. The buffer is refilled from the next window's start, so a
// window never straddles two reads.
ResultCode GapSearch::FindMatch(uint64_t from, uint64_t end, OldBlockRun* match, bool* found) {
  *found = false;
  const uint32_t q = q_;
  uint8_t* const buffer = s_.window.data();
  const SignatureIndex::Filter filter = index_.filter();
  size_t read_length =
      std::min(s_.window.size(), std::max(kFirstWindowRead, kBlocksPerWindowRead * q));
  uint64_t start = from;
  while (end - start >= q) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(read_length, end - start));
    read_length = std::min(s_.window.size(), read_length * 2);
    size_t got = 0;
    ResultCode rc = new_file_.Read(start, buffer, want, &got);
    if (rc != kVeskOk) return rc;
    if (got < q) {  // the new file ended early
      new_file_ended_ = true;
      return kVeskOk;
    }

    Rollsum state{};
    RollsumUpdate(&state, buffer, q);
    uint32_t s1 = state.s1;
    uint32_t s2 = state.s2;
    const size_t last = got - q;
    for (size_t i = 0;;) {
      i = ScanForCandidate(buffer, i, last, q, filter, &s1, &s2);
      if (i == kNoCandidate) break;
      rc = TryWindow(WeakKey(s1, s2), HeadOf(buffer + i, q), buffer + i, start + i, match, found);
      if (rc != kVeskOk || *found) return rc;
      if (i == last) break;
      util::RollWeakSums(buffer[i], buffer[i + q], q, &s1, &s2);
      ++i;
    }
    if (got < want) {
      new_file_ended_ = true;
      return kVeskOk;
    }
    start += last + 1;
  }
  return kVeskOk;
}

// The windows of each segment that the feed found worth a test are tested
// in order, as the rolling scan would have stopped at them; a segment the
// feed could not scan, or scanned only in part, is rolled over here.
ResultCode GapSearch::FindMatchInFeed(CandidateFeed& feed, uint64_t from, uint64_t end,
                                      OldBlockRun* match, bool* found) {
  *found = false;
  while (end - from >= q_ && !new_file_ended_) {
    CandidateFeed::Segment& segment = feed.SegmentAt(from, &s_.window);
    uint64_t roll_from = from;
    if (segment.scanned) {
      const std::vector<WindowCandidate>& windows = segment.list.windows;
      auto it =
          std::lower_bound(windows.begin(), windows.end(), from,
                           [](const WindowCandidate& c, uint64_t at) { return c.new_offset < at; });
      for (; it != windows.end(); ++it) {
        ResultCode rc = TryWindow(it->weak, it->head, nullptr, it->new_offset, match, found);
        if (rc != kVeskOk || *found) return rc;
      }
      roll_from = std::max(from, segment.list.complete_to);
    }
    if (roll_from < segment.stop) {
      ResultCode rc = FindMatch(roll_from, std::min(end, segment.stop - 1 + q_), match, found);
      if (rc != kVeskOk || *found) return rc;
    }
    from = segment.stop;
  }
  return kVeskOk;
}

ResultCode GapSearch::TryWindow(uint32_t weak, uint64_t window_head, const uint8_t* window,
                                uint64_t new_offset, OldBlockRun* match, bool* found) {
  // Equal checksums are not equal bytes: a match is confirmed byte for
  // byte, after the block's first bytes have ruled out most false hits.
  auto test = [&](uint32_t i, bool* hit) -> ResultCode {
    *hit = false;
    const BlockSignature& signature = index_.at(i);
    if (signature.head != window_head) return kVeskOk;
    size_t got = 0;
    ResultCode rc = old_file_.Read(signature.old_offset, s_.theirs.data(), q_, &got);
    if (rc != kVeskOk) return rc;
    if (got != q_) return kVeskOk;
    if (window == nullptr) {
      rc = new_file_.Read(new_offset, s_.mine.data(), q_, &got);
      if (rc != kVeskOk) return rc;
      if (got != q_) return kVeskOk;
      window = s_.mine.data();
    }
    if (std::memcmp(window, s_.theirs.data(), q_) != 0) return kVeskOk;
    *hit = true;
    *match = {signature.old_offset, new_offset, q_};
    index_.Take(i);
    return kVeskOk;
  };

  uint32_t diagonal = SignatureIndex::kNone;
  if (have_shift_) {
    diagonal = index_.AtOffset(new_offset + shift_);
    if (diagonal != SignatureIndex::kNone && !index_.Taken(diagonal) &&
        index_.at(diagonal).weak == weak) {
      ResultCode rc = test(diagonal, found);
      if (rc != kVeskOk || *found) return rc;
    }
  }
  int tries = 0;
  for (uint32_t i = index_.First(weak); i != SignatureIndex::kNone && tries < kMaxCandidates;
       i = index_.Next(i), ++tries) {
    if (i == diagonal) continue;
    ResultCode rc = test(i, found);
    if (rc != kVeskOk || *found) return rc;
  }
  return kVeskOk;
}

ResultCode GapSearch::GrowBackward(uint64_t floor, OldBlockRun* run) {
  uint64_t count = 0;
  ResultCode rc = CountEqualBackward(new_file_, old_file_, run->new_offset, run->old_offset,
                                     run->new_offset - floor, &s_, &count);
  run->new_offset -= count;
  run->old_offset -= count;
  run->length += count;
  return rc;
}

ResultCode GapSearch::GrowForward(uint64_t end, OldBlockRun* run) {
  const uint64_t new_at = run->new_offset + run->length;
  uint64_t count = 0;
  ResultCode rc = CountEqualForward(new_file_, old_file_, new_at, run->old_offset + run->length,
                                    end - new_at, &s_, &count);
  run->length += count;
  return rc;
}

}  // namespace

unsigned SearchThreads(const SearchOptions& options) {
  constexpr unsigned kMaxSearchThreads = 8;
  unsigned threads = options.threads;
  if (threads == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    threads = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                          : std::thread::hardware_concurrency();
  }
  return std::clamp(threads, 1u, kMaxSearchThreads);
}

// A run is kept only when it saves more data than it costs in the map: its
// own entry (two bytes of head, three tags, three values) and the new-data
// entry it splits off (two bytes of head, two tags, two values).
bool WorthARun(const OldBlockRun& run) {
  const uint64_t cost = 2 + 3 + VarintSize(run.old_offset) + VarintSize(run.new_offset) +
                        VarintSize(run.length) + 2 + 2 + VarintSize(run.new_offset) +
                        VarintSize(run.length);
  return run.length > cost;
}

[[nodiscard]] ResultCode CountEqualForward(BlockSource& new_file, BlockSource& old_file,
                                           uint64_t new_at, uint64_t old_at, uint64_t limit,
                                           SearchScratch* scratch, uint64_t* count) {
  *count = 0;
  const uint64_t old_size = old_file.Size();
  if (old_at >= old_size) return kVeskOk;
  limit = std::min(limit, old_size - old_at);
  ResultCode rc = PrepareScratch(0, scratch);
  if (rc != kVeskOk) return rc;
  size_t step = kFirstGrowStep;
  while (*count < limit) {
    const size_t k =
        static_cast<size_t>(std::min<uint64_t>({step, limit - *count, scratch->mine.size()}));
    size_t got_new = 0;
    size_t got_old = 0;
    rc = new_file.Read(new_at + *count, scratch->mine.data(), k, &got_new);
    if (rc != kVeskOk) return rc;
    rc = old_file.Read(old_at + *count, scratch->theirs.data(), k, &got_old);
    if (rc != kVeskOk) return rc;
    const size_t same =
        CommonPrefix(scratch->mine.data(), scratch->theirs.data(), std::min(got_new, got_old));
    *count += same;
    if (same < k) break;
    step = std::min(step * 8, scratch->mine.size());
  }
  return kVeskOk;
}

[[nodiscard]] ResultCode CountEqualBackward(BlockSource& new_file, BlockSource& old_file,
                                            uint64_t new_at, uint64_t old_at, uint64_t limit,
                                            SearchScratch* scratch, uint64_t* count) {
  *count = 0;
  limit = std::min({limit, new_at, old_at});
  ResultCode rc = PrepareScratch(0, scratch);
  if (rc != kVeskOk) return rc;
  size_t step = kFirstGrowStep;
  while (*count < limit) {
    const size_t k =
        static_cast<size_t>(std::min<uint64_t>({step, limit - *count, scratch->mine.size()}));
    size_t got_new = 0;
    size_t got_old = 0;
    rc = new_file.Read(new_at - *count - k, scratch->mine.data(), k, &got_new);
    if (rc != kVeskOk) return rc;
    rc = old_file.Read(old_at - *count - k, scratch->theirs.data(), k, &got_old);
    if (rc != kVeskOk) return rc;
    if (got_new != k || got_old != k) break;
    const size_t same = CommonSuffix(scratch->mine.data(), scratch->theirs.data(), k);
    *count += same;
    if (same < k) break;
    step = std::min(step * 8, scratch->mine.size());
  }
  return kVeskOk;
}

[[nodiscard]] ResultCode SearchGap(BlockSource& new_file, BlockSource& old_file,
                                   SignatureIndex& index, uint64_t gap_offset, uint64_t gap_length,
                                   SearchScratch* scratch, std::vector<OldBlockRun>* runs,
                                   const SearchOptions& options) {
  ResultCode rc = PrepareScratch(index.block_length(), scratch);
  if (rc != kVeskOk) return rc;
  GapSearch search(new_file, old_file, index, *scratch);
  return search.Run(gap_offset, gap_length, options, runs);
}

}  // namespace vesk::delta
