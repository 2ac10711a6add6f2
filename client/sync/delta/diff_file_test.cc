/*
 * Tests the diff-file reader and the ten-digit header on files built in memory. DiffFile
 * serialises a VeskDiffMap behind its header and appends the data bytes. Apply runs ApplyDiffFile
 * over the fixed ten-byte kBase into a WatchedSink, whose touched flag shows whether any Write or
 * Finish reached the target. The cases cover how base runs and data are laid out, the overlaps and
 * non-positive News runs that other writers leave, the twice-the-target bound, applying over a
 * target that already holds the base, and damaged files that must be refused before any write.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/sync/delta/block_source.h"
#include "client/sync/delta/diff_file_format.h"
#include "client/sync/delta/diff_file_reader.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::delta {
namespace {

using Bytes = std::vector<uint8_t>;

// Fields in the map's order: base offset, target offset, length. They are signed so that hostile
// cases can put negative or INT64_MAX values into the map.
struct OrgRun {
  int64_t org, at, length;
};
struct NewRun {
  int64_t at, length;
};

// The data is appended without checking it against the News lengths, so callers can build files
// whose data is short, long or missing.
Bytes DiffFile(const std::vector<OrgRun>& org, const std::vector<NewRun>& news, const Bytes& data) {
  vesk::VeskDiffMap map;
  for (const OrgRun& r : org) {
    auto* e = map.add_orgnews();
    e->set_orgoffset(r.org);
    e->set_newoffset(r.at);
    e->set_blklen(r.length);
  }
  for (const NewRun& r : news) {
    auto* e = map.add_news();
    e->set_newoffset(r.at);
    e->set_blklen(r.length);
  }
  const std::string bytes = map.SerializeAsString();
  char header[kDiffHeaderLength];
  EXPECT_TRUE(EncodeDiffHeader(bytes.size(), header));
  std::string file(header, kDiffHeaderLength);
  file += bytes;
  file.append(data.begin(), data.end());
  return Bytes(file.begin(), file.end());
}

// A sink that records whether anything at all reached it.
class WatchedSink final : public BlockSink {
 public:
  [[nodiscard]] ResultCode Write(uint64_t offset, const void* data, size_t length) override {
    touched = true;
    return inner.Write(offset, data, length);
  }
  [[nodiscard]] ResultCode Finish(uint64_t size) override {
    touched = true;
    return inner.Finish(size);
  }
  BufferSink inner;
  bool touched = false;
};

// The base of every apply here; at ten bytes, an old run may end no later than offset 10.
const Bytes kBase = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};

[[nodiscard]] ResultCode Apply(const Bytes& diff, WatchedSink* target, ApplyLimits limits = {}) {
  BufferSource base(kBase);
  BufferSource d(diff);
  uint64_t size = 0;
  return ApplyDiffFile(base, d, *target, limits, &size);
}

TEST(ApplyDiffFile, BuildsFromBaseAndData) {
  // "XY" + base[2, 8) + "Z" + base[0, 2)
  const Bytes diff = DiffFile({{2, 2, 6}, {0, 9, 2}}, {{0, 2}, {8, 1}}, {'X', 'Y', 'Z'});
  WatchedSink target;
  // Size 11, because the run copying base[0,2) to offset 9 ends furthest; the data is consumed in
  // list order, X and Y for the first News run and Z for the second.
  ASSERT_EQ(Apply(diff, &target), kVeskOk);
  EXPECT_EQ(target.inner.bytes(), (Bytes{'X', 'Y', 'c', 'd', 'e', 'f', 'g', 'h', 'Z', 'a', 'b'}));
  EXPECT_TRUE(target.inner.finished());
}

// What other writers leave in a map is accepted: News runs with no
// positive length (their data is absent) and runs that overlap.
TEST(ApplyDiffFile, AcceptsNonPositiveNewRunsAndOverlaps) {
  // The -2 and 0 runs are skipped and take no data, so YZ lands at offset 10; base[4,10) rewrites
  // offsets 4 and 5 with the same e and f. In all 6+6+2 = 14 bytes are written for a 12-byte
  // target, which is within twice.
  const Bytes diff = DiffFile({{0, 0, 6}, {4, 4, 6}}, {{6, -2}, {10, 0}, {10, 2}}, {'Y', 'Z'});
  WatchedSink target;
  ASSERT_EQ(Apply(diff, &target), kVeskOk);
  EXPECT_EQ(target.inner.bytes(),
            (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'Y', 'Z'}));
}

// Old runs that end at the same place stay in a map as other writers merge
// it, so a byte may be written three times; the later run wins. Within twice
// the target in all, that is accepted.
TEST(ApplyDiffFile, AcceptsAByteWrittenThreeTimes) {
  // Offsets 4 and 5 get e f, then i j, then a b, and the last write wins; the runs total 6+4+2+4 =
  // 16 against a target of 10.
  const Bytes diff = DiffFile({{0, 0, 6}, {6, 2, 4}, {0, 4, 2}}, {{6, 4}}, {'W', 'X', 'Y', 'Z'});
  WatchedSink target;
  ASSERT_EQ(Apply(diff, &target), kVeskOk);
  EXPECT_EQ(target.inner.bytes(), (Bytes{'a', 'b', 'g', 'h', 'a', 'b', 'W', 'X', 'Y', 'Z'}));
  // Exactly twice the target in all is accepted; one byte more is not.
  WatchedSink twice;
  // Four more bytes make 20, exactly 2 × 10, so the 10 bytes beyond the end are not above the end.
  EXPECT_EQ(
      Apply(DiffFile({{0, 0, 6}, {6, 2, 4}, {0, 4, 2}, {0, 0, 4}}, {{6, 4}}, {'W', 'X', 'Y', 'Z'}),
            &twice),
      kVeskOk);
  WatchedSink refused;
  // Five more bytes make 21; 11 over the end is more than 10, so the file is refused before
  // anything is written.
  EXPECT_EQ(
      Apply(DiffFile({{0, 0, 6}, {6, 2, 4}, {0, 4, 2}, {0, 0, 5}}, {{6, 4}}, {'W', 'X', 'Y', 'Z'}),
            &refused),
      kVeskError);
  EXPECT_FALSE(refused.touched);
}

// Over a target that already holds the base, the result is the fresh
// apply's; runs that would copy base bytes onto themselves are written only
// when an earlier run overlapped them.
TEST(ApplyDiffFile, OverTheBaseGivesTheSameFile) {
  struct Case {
    std::vector<OrgRun> org;
    std::vector<NewRun> news;
    Bytes data;
    size_t written;  // bytes the apply over the base writes
  };
  // In the fifth case base[6,10) lands on [2,6) first, so the in-place run {2,2,4} must be
  // rewritten. {0,0,2} overlaps no earlier span and is skipped. With the four data bytes that
  // makes 4+4+4 = 12.
  const Case cases[] = {
      {{{0, 0, 10}}, {}, {}, 0},
      {{{0, 0, 4}, {6, 6, 4}}, {{4, 2}}, {'X', 'Y'}, 2},
      {{{0, 0, 6}}, {}, {}, 0},                  // a shorter file
      {{{0, 0, 10}}, {{10, 2}}, {'Y', 'Z'}, 2},  // a longer one
      {{{6, 2, 4}, {2, 2, 4}, {0, 0, 2}}, {{6, 4}}, {'A', 'B', 'C', 'D'}, 12},
      {{{2, 2, 6}, {0, 9, 2}}, {{0, 2}, {8, 1}}, {'X', 'Y', 'Z'}, 5},
  };
  for (const Case& c : cases) {
    const Bytes diff = DiffFile(c.org, c.news, c.data);
    WatchedSink fresh;
    ASSERT_EQ(Apply(diff, &fresh), kVeskOk);
    class CountingSink final : public BlockSink {
     public:
      [[nodiscard]] ResultCode Write(uint64_t offset, const void* data, size_t length) override {
        written += length;
        return inner.Write(offset, data, length);
      }
      [[nodiscard]] ResultCode Finish(uint64_t size) override { return inner.Finish(size); }
      BufferSink inner;
      size_t written = 0;
    } over;
    // The base is written straight into the inner buffer, so this priming write does not count in
    // `written`.
    ASSERT_EQ(over.inner.Write(0, kBase.data(), kBase.size()), kVeskOk);
    BufferSource base(kBase);
    BufferSource d(diff);
    uint64_t size = 0;
    ASSERT_EQ(ApplyDiffFileOverBase(base, d, over, {}, &size), kVeskOk);
    EXPECT_EQ(over.inner.bytes(), fresh.inner.bytes());
    EXPECT_EQ(over.written, c.written);
  }
}

TEST(ApplyDiffFile, EmptyMapBuildsAnEmptyFile) {
  WatchedSink target;
  // A map with no runs has end 0 and total 0, so it passes the hole and repeat checks, and Finish
  // is still called with size 0.
  ASSERT_EQ(Apply(DiffFile({}, {}, {}), &target), kVeskOk);
  EXPECT_TRUE(target.inner.finished());
  EXPECT_TRUE(target.inner.bytes().empty());
}

struct HostileCase {
  const char* name;
  std::function<Bytes()> make;
  ApplyLimits limits = {};
};

TEST(ApplyDiffFile, RefusesDamagedAndHostileFiles) {
  // Ten base bytes then xyz make a 13-byte target that passes every check; the edited cases below
  // each change one thing in a fresh copy of it.
  const Bytes good = DiffFile({{0, 0, 10}}, {{10, 3}}, {'x', 'y', 'z'});
  auto edited = [&](std::function<void(Bytes&)> edit) {
    return [=] {
      Bytes b = good;
      edit(b);
      return b;
    };
  };
  const std::vector<HostileCase> kCases = {
      {"empty file", [] { return Bytes{}; }},
      {"shorter than the header",
       [] {
         return Bytes{'0', '0', '0'};
       }},
      {"space in the header", edited([](Bytes& b) { b[0] = ' '; })},
      {"sign in the header", edited([](Bytes& b) { b[0] = '-'; })},
      {"nul in the header", edited([](Bytes& b) { b[9] = 0; })},
      {"map longer than the file",
       edited([](Bytes& b) { std::memcpy(b.data(), "0000009999", 10); })},
      {"map length of ten nines",
       edited([](Bytes& b) { std::memcpy(b.data(), "9999999999", 10); })},
      {"map over the limit", [&] { return good; }, ApplyLimits{4, 1 << 20}},
      {"map does not parse",
       [] { return Bytes{'0', '0', '0', '0', '0', '0', '0', '0', '0', '2', 0x0A, 0x7F}; }},
      {"data cut short", edited([](Bytes& b) { b.pop_back(); })},
      {"bytes after the data", edited([](Bytes& b) { b.push_back('!'); })},
      {"run past the base's end",
       [] {
         // 5 + 6 = 11 ends one byte past the ten-byte base.
         return DiffFile({{5, 0, 6}}, {}, {});
       }},
      {"run starting past the base",
       [] {
         return DiffFile({{11, 0, 1}}, {}, {});
       }},
      {"negative old offset",
       [] {
         return DiffFile({{-1, 0, 1}}, {}, {});
       }},
      {"negative old length",
       [] {
         return DiffFile({{0, 0, -1}}, {}, {});
       }},
      {"negative new offset (old run)",
       [] {
         return DiffFile({{0, -5, 5}}, {}, {});
       }},
      {"negative new offset (data)",
       [] {
         return DiffFile({}, {{-1, 1}}, {'x'});
       }},
      {"old offset that overflows",
       [] {
         // The offset alone is already past the base, so the check fails before any sum that could
         // wrap.
         return DiffFile({{INT64_MAX, 0, 2}}, {}, {});
       }},
      {"new offset that overflows",
       [] {
         // Checked against the default target limit, not against the base.
         return DiffFile({{0, INT64_MAX, 2}}, {}, {});
       }},
      {"target past the limit",
       [] {
         // Ten bytes out against a limit of nine.
         return DiffFile({{0, 0, 10}}, {}, {});
       },
       ApplyLimits{1 << 20, 9}},
      {"data longer than the file",
       [] {
         // The run claims 1000 data bytes, but only one follows the map.
         return DiffFile({}, {{0, 1000}}, {'x'});
       }},
      {"hole in the target",
       [] {
         // Spans [0,2) and [5,7) leave offsets 2 to 4 unwritten.
         return DiffFile({{0, 0, 2}, {0, 5, 2}}, {}, {});
       }},
      {"hole at the start",
       [] {
         // Nothing writes offset 0, so the first sorted span starts past the covered end.
         return DiffFile({{0, 1, 2}}, {}, {});
       }},
      {"the same run again and again",
       [] {
         // 100 × 10 = 1000 bytes for a 10-byte target, far beyond twice.
         std::vector<OrgRun> runs(100, OrgRun{0, 0, 10});
         return DiffFile(runs, {}, {});
       }},
  };
  for (const HostileCase& c : kCases) {
    WatchedSink target;
    EXPECT_NE(Apply(c.make(), &target, c.limits), kVeskOk) << c.name;
    // Every refusal must come from the checks, which run before the first Write or Finish.
    EXPECT_FALSE(target.touched) << c.name << ": wrote before refusing";
  }
  WatchedSink target;
  // The unedited file must still apply, which shows the refusals come from the edits and not from
  // `good` itself.
  EXPECT_EQ(Apply(good, &target), kVeskOk);
}

TEST(DiffHeader, TenDigits) {
  char out[kDiffHeaderLength];
  ASSERT_TRUE(EncodeDiffHeader(1234, out));
  EXPECT_EQ(std::string(out, kDiffHeaderLength), "0000001234");
  ASSERT_TRUE(EncodeDiffHeader(kMaxDiffHeaderValue, out));
  EXPECT_EQ(std::string(out, kDiffHeaderLength), "9999999999");
  EXPECT_FALSE(EncodeDiffHeader(kMaxDiffHeaderValue + 1, out));
  uint64_t value = 0;
  EXPECT_TRUE(DecodeDiffHeader(reinterpret_cast<const uint8_t*>("0000000042"), &value));
  EXPECT_EQ(value, 42u);
  // A space or a sign anywhere in the ten bytes fails the decode, even though the digits around it
  // spell 42.
  EXPECT_FALSE(DecodeDiffHeader(reinterpret_cast<const uint8_t*>("00000004 2"), &value));
  EXPECT_FALSE(DecodeDiffHeader(reinterpret_cast<const uint8_t*>("+000000042"), &value));
}

}  // namespace
}  // namespace vesk::delta
