// The companion's answer to one request frame, without processes around it.
#include "util64/companion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/bridge64_layout.h"
#include "platform/channel_frame.h"
#include "platform/process.h"

namespace vesk::util64 {
namespace {

using Block = std::array<uint8_t, platform::kBridge64MappingSize>;

// Builds a request in a whole mapping-sized block that is first filled with 0xEE, so any byte the
// answer does not write stays recognisable. It then writes the ten length digits, the op as
// little-endian 64 bits at offset 10 and the pid at offset 18, so length 16 covers exactly op and
// pid.
Block Request(const char* digits, int64_t op, uint64_t pid) {
  Block block;
  block.fill(0xEE);
  std::memcpy(block.data(), digits, platform::kFrameHeaderSize);
  platform::StoreLe64(block.data() + 10, static_cast<uint64_t>(op));
  platform::StoreLe64(block.data() + 18, pid);
  return block;
}

// The answer's length digits are the first kFrameHeaderSize bytes, compared as text.
std::string Digits(const Block& block) {
  return std::string(reinterpret_cast<const char*>(block.data()), platform::kFrameHeaderSize);
}

// Reads the name as little-endian 16-bit units from offset 18, where the pid was, and stops at the
// first zero unit or after kBridge64NameUnits units.
std::u16string AnsweredName(const Block& block) {
  std::u16string name;
  for (size_t i = 0; i < platform::kBridge64NameUnits; ++i) {
    const char16_t unit = static_cast<char16_t>(block[18 + 2 * i] | (block[19 + 2 * i] << 8));
    if (unit == 0) break;
    name.push_back(unit);
  }
  return name;
}

TEST(CompanionAnswerTest, OwnProcessGetsItsExecutableName) {
  std::string own;
  ASSERT_EQ(platform::ExecutableBaseName(getpid(), &own), kVeskOk);
  // Only the low 32 bits of the process id count.
  Block block = Request("0000000016", 1, (0xABCDull << 32) | static_cast<uint32_t>(getpid()));
  AnswerBridgeRequest(block.data(), block.size());
  // 136 is the 8 op bytes plus the 128-byte name area checked below.
  EXPECT_EQ(Digits(block), "0000000136");
  EXPECT_EQ(platform::LoadLe64(block.data() + 10), 1u);
  EXPECT_EQ(AnsweredName(block), std::u16string(own.begin(), own.end()));
  // The name area is zero after the name's NUL, not the request's bytes.
  for (size_t i = 18 + 2 * own.size(); i < 18 + 128; ++i) ASSERT_EQ(block[i], 0) << i;
  EXPECT_EQ(block[18 + 128], 0xEE);  // nothing written past the answer
}

TEST(CompanionAnswerTest, ProcessThatIsGoneGetsAZeroName) {
  // Far above any pid_max: no such process.
  Block block = Request("0000000016", 1, 0x3FFFFFF0u);
  AnswerBridgeRequest(block.data(), block.size());
  EXPECT_EQ(Digits(block), "0000000136");
  EXPECT_EQ(platform::LoadLe64(block.data() + 10), 1u);
  for (size_t i = 18; i < 18 + 128; ++i) ASSERT_EQ(block[i], 0) << i;
}

TEST(CompanionAnswerTest, MalformedRequestsGetLengthZeroAndNothingElse) {
  struct Case {
    const char* what;
    const char* digits;
    int64_t op;
  };
  const Case cases[] = {
      {"letters in the length", "00000000x6", 1},
      {"a blank in the length", " 000000016", 1},
      {"length 15", "0000000015", 1},
      {"length 17", "0000000017", 1},
      {"length beyond the mapping", "0000002047", 1},
      {"op 0", "0000000016", 0},
      {"op 2", "0000000016", 2},
      {"op -1", "0000000016", -1},
  };
  // Every case carries the test's own live pid, so only the digits or the op can make the frame
  // malformed.
  for (const Case& c : cases) {
    Block block = Request(c.digits, c.op, static_cast<uint32_t>(getpid()));
    const Block before = block;
    AnswerBridgeRequest(block.data(), block.size());
    EXPECT_EQ(Digits(block), "0000000000") << c.what;
    // Apart from the zeroed length, op, pid and the 0xEE fill must be byte for byte as they were.
    EXPECT_TRUE(std::equal(block.begin() + 10, block.end(), before.begin() + 10)) << c.what;
  }
}

}  // namespace
}  // namespace vesk::util64
