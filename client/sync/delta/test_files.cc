/*
 * Builds test files and their edits from a caller-seeded mt19937_64, so one seed replays the same
 * case. It also checks a BlockDelta against the two files it was built from, and serves a computed
 * pattern as a BlockSource. MakeContent supplies both fresh files and the bytes ApplyEdit inserts.
 * CheckDelta tests each run on its own, then checks that the runs together tile the new file.
 */
#include "client/sync/delta/test_files.h"

#include <algorithm>
#include <cstring>

namespace vesk::delta::testing {
namespace {

// Mixes the bits of x with one addition and xor-shift-multiply rounds, so consecutive inputs give
// unrelated 64-bit outputs.
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Returns a value in [0, n), and 0 when n is 0, which keeps the modulo off a zero divisor and lets
// callers pass an empty file's size.
size_t Below(std::mt19937_64& rng, size_t n) { return n == 0 ? 0 : rng() % n; }

}  // namespace

Bytes MakeContent(Content kind, size_t size, std::mt19937_64& rng) {
  Bytes out(size);
  switch (kind) {
    case Content::kRandom:
      // One draw fills eight bytes and the last copy is clipped, so a size of 13 takes 8 bytes,
      // then 5.
      for (size_t i = 0; i < size; i += 8) {
        const uint64_t v = rng();
        std::memcpy(out.data() + i, &v, std::min<size_t>(8, size - i));
      }
      break;
    case Content::kText: {
      // Words from a small vocabulary: many windows repeat.
      static const char* kWords[] = {"the ",   "block ", "delta ",  "of ",   "a ",
                                     "file\n", "sync ",  "server ", "data ", "and "};
      size_t at = 0;
      while (at < size) {
        const char* w = kWords[Below(rng, 10)];
        for (; *w != '\0' && at < size; ++w) out[at++] = static_cast<uint8_t>(*w);
      }
      break;
    }
    case Content::kMostlyZero:
      // The vector starts zeroed, and only bytes 1 to 4096 apart are overwritten; a draw can
      // itself be zero.
      for (size_t i = 0; i < size; i += 1 + Below(rng, 4096)) out[i] = static_cast<uint8_t>(rng());
      break;
  }
  return out;
}

const char* EditName(Edit edit) {
  switch (edit) {
    case Edit::kAppend:
      return "append";
    case Edit::kPrependByte:
      return "prepend_byte";
    case Edit::kInsertMiddle:
      return "insert_middle";
    case Edit::kScatteredWrites:
      return "scattered_writes";
    case Edit::kRewrite:
      return "rewrite";
    case Edit::kTruncate:
      return "truncate";
    case Edit::kExtend:
      return "extend";
    case Edit::kDeleteMiddle:
      return "delete_middle";
    case Edit::kMoveBlock:
      return "move_block";
    case Edit::kNone:
      return "none";
  }
  return "?";
}

Bytes ApplyEdit(Edit edit, const Bytes& old_file, Content kind, std::mt19937_64& rng) {
  Bytes out = old_file;
  const size_t size = old_file.size();
  switch (edit) {
    case Edit::kAppend: {
      Bytes tail = MakeContent(kind, 1 + Below(rng, 70000), rng);
      out.insert(out.end(), tail.begin(), tail.end());
      break;
    }
    case Edit::kPrependByte:
      out.insert(out.begin(), static_cast<uint8_t>(rng()));
      break;
    case Edit::kInsertMiddle: {
      Bytes mid = MakeContent(kind, 1 + Below(rng, 5000), rng);
      // The position is in [0, size], so the insert can land at the very start or the very end.
      out.insert(out.begin() + static_cast<ptrdiff_t>(Below(rng, size + 1)), mid.begin(),
                 mid.end());
      break;
    }
    case Edit::kScatteredWrites: {
      // Below(rng, 0) is 0, and out[0] does not exist in an empty file.
      if (size == 0) break;
      const size_t writes = 1 + Below(rng, 40);
      for (size_t w = 0; w < writes; ++w) {
        const size_t at = Below(rng, size);
        // Each write is clipped at the end of the file, and writes may overlap one another.
        const size_t n = std::min(size - at, 1 + Below(rng, 300));
        for (size_t i = 0; i < n; ++i) out[at + i] = static_cast<uint8_t>(rng());
      }
      break;
    }
    case Edit::kRewrite:
      out = MakeContent(kind, size, rng);
      break;
    case Edit::kTruncate:
      // The new length is in [0, size], so the file can become empty or keep its size.
      out.resize(Below(rng, size + 1));
      break;
    case Edit::kExtend:
      out.resize(size + 1 + Below(rng, 300000), 0);
      break;
    case Edit::kDeleteMiddle: {
      const size_t at = Below(rng, size + 1);
      const size_t n = std::min(size - at, 1 + Below(rng, 20000));
      out.erase(out.begin() + static_cast<ptrdiff_t>(at),
                out.begin() + static_cast<ptrdiff_t>(at + n));
      break;
    }
    case Edit::kMoveBlock: {
      // Cut a stretch and put it back elsewhere.
      const size_t at = Below(rng, size + 1);
      const size_t n = std::min(size - at, 1 + Below(rng, 50000));
      Bytes piece(out.begin() + static_cast<ptrdiff_t>(at),
                  out.begin() + static_cast<ptrdiff_t>(at + n));
      out.erase(out.begin() + static_cast<ptrdiff_t>(at),
                out.begin() + static_cast<ptrdiff_t>(at + n));
      // The position is drawn from the shortened file, so the piece may go back where it was.
      out.insert(out.begin() + static_cast<ptrdiff_t>(Below(rng, out.size() + 1)), piece.begin(),
                 piece.end());
      break;
    }
    case Edit::kNone:
      break;
  }
  return out;
}

std::string CheckDelta(const BlockDelta& delta, const Bytes& old_file, const Bytes& new_file) {
  if (delta.new_size != new_file.size()) return "new size";
  if (delta.old_size != old_file.size()) return "old size";
  // Merge both lists by new offset; they must tile [0, new size).
  struct Span {
    uint64_t start, length;
  };
  std::vector<Span> spans;
  uint64_t last_end = 0;
  for (const OldBlockRun& run : delta.old_runs) {
    if (run.length == 0) return "empty old run";
    if (run.new_offset < last_end) return "old runs overlap or out of order";
    last_end = run.new_offset + run.length;
    if (run.old_offset + run.length > old_file.size()) return "old run past the old file";
    if (last_end > new_file.size()) return "old run past the new file";
    // The bounds checks above come first, so this compares only bytes inside both files.
    if (std::memcmp(old_file.data() + run.old_offset, new_file.data() + run.new_offset,
                    run.length) != 0) {
      return "old run bytes differ";
    }
    spans.push_back({run.new_offset, run.length});
  }
  last_end = 0;
  for (const NewDataRun& run : delta.new_runs) {
    if (run.length == 0) return "empty new run";
    if (run.new_offset < last_end) return "new runs overlap or out of order";
    last_end = run.new_offset + run.length;
    spans.push_back({run.new_offset, run.length});
  }
  // Above, old and new runs were checked only among themselves; after sorting, a span that
  // overlaps one from the other list or leaves a gap starts away from at. For example, old [0,
  // 100) and new [100, 150) with a new size of 150 step at to 100, then 150.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  uint64_t at = 0;
  for (const Span& s : spans) {
    if (s.start != at) return "runs do not tile the new file";
    at += s.length;
  }
  if (at != new_file.size()) return "runs do not reach the end";
  return "";
}

uint8_t PatternSource::Pattern(uint64_t i) {
  // Byte i is byte i % 8, lowest first, of SplitMix(i / 8): i = 10 gives bits 16 to 23 of
  // SplitMix(1).
  return static_cast<uint8_t>(SplitMix(i / 8) >> (8 * (i % 8)));
}

ResultCode PatternSource::Read(uint64_t offset, void* buffer, size_t length, size_t* bytes_read) {
  *bytes_read = 0;
  // A read past the end returns nothing and still succeeds; otherwise the read is clipped to the
  // size.
  if (offset >= size_) return kVeskOk;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(length, size_ - offset));
  auto* out = static_cast<uint8_t*>(buffer);
  // With shift s, offset 0 serves what a source of shift 0 serves at offset s, so two sources that
  // differ in shift hold the same bytes displaced.
  for (size_t i = 0; i < n; ++i) out[i] = Pattern(offset + shift_ + i);
  *bytes_read = n;
  return kVeskOk;
}

ResultCode PatternSource::SameBlockAs(BlockSource& base, uint64_t block, bool* same) {
  auto* other = dynamic_cast<PatternSource*>(&base);
  // Two PatternSources are compared by shift alone, since equal shifts mean equal bytes at every
  // offset, for any block; any other base goes to the base class.
  if (other == nullptr) return BlockSource::SameBlockAs(base, block, same);
  *same = other->shift_ == shift_;
  return kVeskOk;
}

}  // namespace vesk::delta::testing
