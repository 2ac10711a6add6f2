#include "platform/channel_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vesk::platform {
namespace {

TEST(ChannelFrameTest, WritesTenDigitsThenPayload) {
  std::vector<uint8_t> map(64, 0xEE);
  ASSERT_TRUE(WriteFrame(map.data(), map.size(), "abc", 3));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(map.data()), 13), "0000000003abc");
  EXPECT_EQ(map[13], 0xEE);  // nothing past the payload is touched
  uint32_t length = 99;
  ASSERT_TRUE(ReadFrameLength(map.data(), map.size(), &length));
  EXPECT_EQ(length, 3u);
}

TEST(ChannelFrameTest, ZeroLengthAndExactFit) {
  std::vector<uint8_t> map(16);
  uint32_t length = 99;
  ASSERT_TRUE(WriteFrame(map.data(), map.size(), nullptr, 0));
  ASSERT_TRUE(ReadFrameLength(map.data(), map.size(), &length));
  EXPECT_EQ(length, 0u);
  std::string six(6, 'x');
  ASSERT_TRUE(WriteFrame(map.data(), map.size(), six.data(), six.size()));
  ASSERT_TRUE(ReadFrameLength(map.data(), map.size(), &length));
  EXPECT_EQ(length, 6u);
  EXPECT_FALSE(WriteFrame(map.data(), map.size(), "1234567", 7));  // one byte too many
}

TEST(ChannelFrameTest, AMappingShorterThanTheDigitsTakesNoFrame) {
  // Even an empty payload needs the ten digits: nothing is written past a
  // mapping too small for them.
  for (size_t size : {0u, 1u, 9u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> map(16, 0xEE);
    EXPECT_FALSE(WriteFrameLength(map.data(), size, 0));
    EXPECT_FALSE(WriteFrame(map.data(), size, nullptr, 0));
    EXPECT_EQ(map, std::vector<uint8_t>(16, 0xEE));
  }
}

TEST(ChannelFrameTest, ReadRefusesWhatDoesNotFitOrIsNotDigits) {
  struct Case {
    const char* header;
    size_t mapping_size;
    bool ok;
    uint32_t length;
  };
  const Case cases[] = {
      {"0000000054", 64, true, 54},
      {"0000000055", 64, false, 0},  // 10 + 55 > 64
      {"9999999999", 64, false, 0},  // beyond any 32-bit length
      {"2147483648", 1u << 31, false, 0},
      {"000000001 ", 64, false, 0},  // trailing blank
      {"-000000001", 64, false, 0},  // sign
      {"00000000x1", 64, false, 0},
      {"0000000000", 10, true, 0},  // header alone fills the mapping
      {"0000000000", 9, false, 0},  // mapping smaller than the header
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> map(16, 0);
    std::memcpy(map.data(), c.header, 10);
    uint32_t length = 12345;
    EXPECT_EQ(ReadFrameLength(map.data(), c.mapping_size, &length), c.ok) << c.header;
    EXPECT_EQ(length, c.ok ? c.length : 12345u) << c.header;
  }
}

}  // namespace
}  // namespace vesk::platform
