/*
 * Checks the block's little-endian byte layout, the refusal of an overlong or NUL-holding list,
 * and the length reported for a command with no paths.
 */
#include "client/app/shell_command_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vesk::client {
namespace {

TEST(ShellCommandBlockTest, PathsAreWrittenBackToBackWithTheClosingEmptyString) {
  auto block = std::make_unique<ShellCommandBlock>();
  // Filling with 0xEE lets any byte written past the reported length show up.
  std::memset(block.get(), 0xEE, sizeof(*block));
  const std::vector<std::u16string> paths = {u"E:\\a.txt", u"E:\\dir"};
  size_t length = BuildShellCommandBlock(kShellCommandShareFiles, 0x1234, 2, paths, block.get());

  // Head (24 bytes) + "E:\a.txt\0" (9 units) + "E:\dir\0" (7) + "\0" (1).
  EXPECT_EQ(length, 24u + 17u * 2u);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(block.get());
  // The command 1, the window 0x1234 as bytes 0x34 0x12, and the parameter 2, each eight bytes
  // little-endian.
  const uint8_t kHead[24] = {1, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0,
                             0, 0, 0, 0, 2, 0, 0, 0, 0,    0,    0, 0};
  EXPECT_EQ(std::memcmp(bytes, kHead, sizeof(kHead)), 0);
  const std::u16string expected(u"E:\\a.txt\0E:\\dir\0\0", 17);
  EXPECT_EQ(std::u16string(block->paths, 17), expected);
  EXPECT_EQ(bytes[length], 0xEE);  // nothing written past the list
}

TEST(ShellCommandBlockTest, RefusesPathsThatDoNotFitOrHoldANul) {
  auto block = std::make_unique<ShellCommandBlock>();
  block->command = 77;
  const size_t capacity = std::size(block->paths);
  // One path and its NUL, plus the closing NUL, must fit the capacity.
  std::vector<std::u16string> fits = {std::u16string(capacity - 2, u'x')};
  // One unit longer needs capacity + 1 units with both NULs and is refused.
  std::vector<std::u16string> too_long = {std::u16string(capacity - 1, u'x')};
  std::vector<std::u16string> with_nul = {std::u16string(u"E:\\a\0b", 6)};
  EXPECT_EQ(BuildShellCommandBlock(1, 0, 1, too_long, block.get()), 0u);
  EXPECT_EQ(BuildShellCommandBlock(1, 0, 1, with_nul, block.get()), 0u);
  EXPECT_EQ(block->command, 77);  // left as it was
  // The fitting path uses every unit: 24 head bytes plus capacity × 2 bytes is exactly the mapping
  // size.
  EXPECT_EQ(BuildShellCommandBlock(1, 0, 1, fits, block.get()), kShellCommandMappingSize);
}

TEST(ShellCommandBlockTest, TheWakeBlockIsTheCommandAndTheWindowWord) {
  ShellCommandBlock block{};
  // With no paths only the closing NUL follows the head, 24 + 2 = 26 bytes, while a second
  // instance sends just the first kWakeBlockLength of them.
  EXPECT_EQ(BuildShellCommandBlock(kShellCommandWakeClient, 0, 0, {}, &block), 26u);
  uint8_t bytes[kWakeBlockLength];
  std::memcpy(bytes, &block, sizeof(bytes));
  const uint8_t kWake[kWakeBlockLength] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, kWake, sizeof(kWake)), 0);
}

}  // namespace
}  // namespace vesk::client
