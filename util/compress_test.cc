/*
 * Tests the zlib wrappers from util/vesk_util.h against their own size rule and against zlib
 * itself. OutputSizeRule and SizeThatCannotBeHeldFails check the buffer size from
 * VeskAllocOutBufForCompress, including its failure on sizes near SIZE_MAX. RoundTrips sizes a
 * buffer with that allocator, compresses into it, and reads the result back twice: once with
 * zlib's own uncompress, once with VeskUncompress. FailuresAreErrors checks that each zlib failure
 * comes back as kVeskError: a destination too small on either side, a damaged stream and a
 * truncated stream.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "util/vesk_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Compressible(size_t length) {
  Bytes data(length);
  // Repeats a 10-character pattern, so the data compresses well.
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>("vesk sync "[i % 10]);
  return data;
}

Bytes Random(size_t length) {
  // A fixed seed gives the same bytes on every run. Random bytes barely compress, so they are the
  // case the allocator's slack has to cover.
  std::mt19937 gen(11);
  Bytes data(length);
  for (auto& b : data) b = static_cast<uint8_t>(gen());
  return data;
}

// Each expected size is input + input / 100 + 12, for example 1000 gives 1000 + 10 + 12 = 1022,
// and 99 gives 99 + 0 + 12 = 111.
TEST(CompressTest, OutputSizeRule) {
  const struct {
    size_t input;
    size_t output;
  } cases[] = {
      {0, 12},
      {99, 111},
      {100, 113},
      {1000, 1022},
      // 50,000,000 * 101 wraps in 32 bits; the size must not.
      {50'000'000, 50'500'012},
  };
  for (const auto& c : cases) {
    size_t size = 0;
    void* buffer = VeskAllocOutBufForCompress(c.input, &size);
    EXPECT_EQ(size, c.output) << c.input;
    EXPECT_NE(buffer, nullptr);
    VeskFreeOutBufForCompress(buffer);
  }
}

TEST(CompressTest, SizeThatCannotBeHeldFails) {
  size_t size = 1;
  // Here input / 100 + 12 is larger than the 5 bytes left below SIZE_MAX, so the allocator returns
  // null and sets the size to 0.
  EXPECT_EQ(VeskAllocOutBufForCompress(SIZE_MAX - 5, &size), nullptr);
  EXPECT_EQ(size, 0u);
  // Freeing a null buffer must be accepted.
  VeskFreeOutBufForCompress(nullptr);
}

// The worst input (random bytes) fits the buffer the allocator sizes.
TEST(CompressTest, RoundTrips) {
  for (const Bytes& data :
       {Bytes{}, Compressible(1), Compressible(300000), Random(1), Random(100), Random(300000)}) {
    SCOPED_TRACE(data.size());
    size_t room = 0;
    auto* packed = static_cast<uint8_t*>(VeskAllocOutBufForCompress(data.size(), &room));
    ASSERT_NE(packed, nullptr);
    // The full room is passed in, and on success VeskCompress replaces it with the bytes actually
    // written.
    size_t packed_length = room;
    ASSERT_EQ(VeskCompress(data.data(), data.size(), packed, &packed_length), kVeskOk);
    EXPECT_LE(packed_length, room);
    // A plain zlib stream: zlib itself reads it back.
    Bytes by_zlib(data.size() + 1);
    uLongf zlib_length = by_zlib.size();
    ASSERT_EQ(uncompress(by_zlib.data(), &zlib_length, packed, packed_length), Z_OK);
    EXPECT_EQ(zlib_length, data.size());

    Bytes back(data.size() + 16);
    size_t back_length = back.size();
    ASSERT_EQ(VeskUncompress(packed, packed_length, back.data(), &back_length), kVeskOk);
    back.resize(back_length);
    EXPECT_EQ(back, data);
    VeskFreeOutBufForCompress(packed);
  }
}

TEST(CompressTest, FailuresAreErrors) {
  Bytes data = Compressible(10000);
  Bytes packed(20000);
  size_t packed_length = packed.size();
  ASSERT_EQ(VeskCompress(data.data(), data.size(), packed.data(), &packed_length), kVeskOk);

  // This buffer is one byte short of the original length, so zlib cannot finish and the wrapper
  // reports kVeskError.
  Bytes small(data.size() - 1);
  size_t small_length = small.size();
  EXPECT_EQ(VeskUncompress(packed.data(), packed_length, small.data(), &small_length), kVeskError);

  Bytes tiny(4);
  size_t tiny_length = tiny.size();
  // Four bytes cannot hold the compressed stream, so compression fails.
  EXPECT_EQ(VeskCompress(data.data(), data.size(), tiny.data(), &tiny_length), kVeskError);

  Bytes damaged(packed.begin(), packed.begin() + static_cast<long>(packed_length));
  // Flipping bits in the middle of the stream must make decompression fail.
  damaged[damaged.size() / 2] ^= 0x55;
  Bytes out(data.size());
  size_t out_length = out.size();
  EXPECT_EQ(VeskUncompress(damaged.data(), damaged.size(), out.data(), &out_length), kVeskError);

  size_t cut_length = out.size();
  // Half a stream is incomplete, so decompression must fail.
  EXPECT_EQ(VeskUncompress(packed.data(), packed_length / 2, out.data(), &cut_length), kVeskError);
}

}  // namespace
