#include "client/sync/delta/window_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "client/sync/delta/block_signatures.h"
#include "client/sync/delta/block_weak_hash.h"
#include "client/sync/delta/test_files.h"
#include "util/vesk_util.h"

namespace vesk::delta {
namespace {

using testing::Bytes;
using testing::Content;
using testing::MakeContent;

// The vector scan must stop exactly where the byte-wise one stops, with the
// sums of that window (in the bits the checksum takes), or the delta would
// change. The filter is built from
// blocks of the scanned bytes themselves, so hits fall on every lane of a
// group of sixteen and on the tail after the last whole group; the start
// points cover every phase of the groups.
TEST(ScanForCandidate, VectorScanStopsWhereThePlainScanStops) {
  std::mt19937_64 rng(11);
  struct Case {
    Content content;
    size_t size;
    uint32_t q;
  };
  const Case cases[] = {
      {Content::kRandom, 3000, 1},
      {Content::kRandom, 3000, 5},
      {Content::kText, 4000, 8},
      {Content::kMostlyZero, 5000, 8},
      {Content::kRandom, 70000, 16},
      {Content::kText, 300000, 64},
      {Content::kRandom, 1 << 20, 4096},
      {Content::kRandom, 200000, 32768},
      {Content::kMostlyZero, 200000, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " q " << c.q << " content "
                                      << static_cast<int>(c.content));
    const Bytes bytes = MakeContent(c.content, c.size, rng);
    BufferSource source(bytes);
    SignatureIndex index;
    // Sign a scattering of blocks at unaligned places, so windows that hit
    // are rare enough to leave long stretches for the vector loop.
    Bytes signed_bytes;
    for (int k = 0; k < 40; ++k) {
      const size_t at = rng() % (c.size - c.q + 1);
      signed_bytes.insert(signed_bytes.end(), bytes.begin() + at, bytes.begin() + at + c.q);
    }
    BufferSource signed_source(signed_bytes);
    ASSERT_EQ(index.Build(signed_source, 0, signed_bytes.size(), c.q), kVeskOk);
    const SignatureIndex::Filter filter = index.filter();
    const size_t last = c.size - c.q;

    int hits = 0;
    for (size_t start = 0; start < 24 && start <= last; ++start) {
      Rollsum state{};
      RollsumUpdate(&state, bytes.data() + start, c.q);
      uint32_t plain1 = state.s1;
      uint32_t plain2 = state.s2;
      constexpr ScanKind kVector[] = {ScanKind::kAuto, ScanKind::kSse2};
      uint32_t vector1[2] = {state.s1, state.s1};
      uint32_t vector2[2] = {state.s2, state.s2};
      size_t plain = start;
      size_t vector[2] = {start, start};
      // Walk from hit to hit, as the search does after a window that fails.
      for (int step = 0; step < 200; ++step) {
        plain = ScanForCandidate(bytes.data(), plain, last, c.q, filter, &plain1, &plain2,
                                 ScanKind::kPlain);
        for (int v = 0; v < 2; ++v) {
          vector[v] = ScanForCandidate(bytes.data(), vector[v], last, c.q, filter, &vector1[v],
                                       &vector2[v], kVector[v]);
          ASSERT_EQ(vector[v], plain) << "kind " << v << " start " << start << " step " << step;
        }
        if (plain == kNoCandidate) break;
        ++hits;
        // The sums are those of the window the scan stopped at, in the
        // low 16 bits the checksum takes.
        Rollsum here{};
        RollsumUpdate(&here, bytes.data() + plain, c.q);
        ASSERT_EQ(plain1 & 0xFFFF, here.s1 & 0xFFFF);
        ASSERT_EQ(plain2 & 0xFFFF, here.s2 & 0xFFFF);
        for (int v = 0; v < 2; ++v) {
          ASSERT_EQ(vector1[v] & 0xFFFF, here.s1 & 0xFFFF) << "kind " << v;
          ASSERT_EQ(vector2[v] & 0xFFFF, here.s2 & 0xFFFF) << "kind " << v;
        }
        ASSERT_TRUE(filter.MayContain(WeakKey(here.s1, here.s2)));
        if (plain == last) break;
        Rollsum next{};
        RollsumUpdate(&next, bytes.data() + plain + 1, c.q);
        plain1 = vector1[0] = vector1[1] = next.s1;
        plain2 = vector2[0] = vector2[1] = next.s2;
        ++plain;
        ++vector[0];
        ++vector[1];
      }
    }
    EXPECT_GT(hits, 0);
  }
}

// No false negatives: every signed block's checksum passes the filter,
// whatever the filter's size.
TEST(SignatureIndex, FilterHoldsEverySignedChecksum) {
  std::mt19937_64 rng(12);
  for (uint32_t blocks : {1u, 100u, 5000u, 20000u}) {
    const uint32_t q = 16;
    const Bytes bytes = MakeContent(Content::kRandom, size_t{blocks} * q, rng);
    BufferSource source(bytes);
    SignatureIndex index;
    ASSERT_EQ(index.Build(source, 0, bytes.size(), q), kVeskOk);
    const SignatureIndex::Filter filter = index.filter();
    for (uint32_t i = 0; i < blocks; ++i) {
      ASSERT_TRUE(filter.MayContain(WeakHash(bytes.data() + size_t{i} * q, q))) << i;
    }
  }
}

// The vector checksum of a signed block is the checksum, on the block
// lengths the engine uses and others, with bytes that make every sum wrap.
TEST(BlockWeakHash, EqualsWeakHash) {
  std::mt19937_64 rng(13);
  for (size_t length : {0, 1, 8, 31, 32, 64, 96, 4096, 32768, 65536, 1 << 20}) {
    SCOPED_TRACE(length);
    const Bytes random = MakeContent(Content::kRandom, length, rng);
    EXPECT_EQ(BlockWeakHash(random.data(), length), WeakHash(random.data(), length));
    const Bytes ones(length, 0xFF);
    EXPECT_EQ(BlockWeakHash(ones.data(), length), WeakHash(ones.data(), length));
  }
}

}  // namespace
}  // namespace vesk::delta
