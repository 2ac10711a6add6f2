/*
 * Tests the GUID text forms and GUID creation. Wide and Narrow turn a Guid into a std::string
 * through the library's two formatters and free the library-allocated text. One test fixes the
 * format on a known value. The other creates 100 GUIDs, checking each one's version and variant
 * bits, their text, and that no two are the same.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "util/vesk_util.h"

namespace {

std::string Wide(const Guid& guid) {
  char16_t* text = VeskGuidToString(&guid);
  EXPECT_NE(text, nullptr);
  std::string out;
  // Stops at the first zero character, which the zero-filled allocation supplies right after the
  // 36 characters.
  for (const char16_t* p = text; *p != 0; ++p) out.push_back(static_cast<char>(*p));
  VeskFreeGuidString(text);
  return out;
}

std::string Narrow(const Guid& guid) {
  char* text = VeskGuidToStringA(&guid);
  EXPECT_NE(text, nullptr);
  std::string out = text;
  VeskFreeGuidString(text);
  return out;
}

TEST(GuidTest, TextFormsPrintFieldsAsNumbers) {
  // Each field prints as a zero-padded number, for example Data1 0x0000ABCD becomes "0000ABCD".
  const Guid guid{0x0000ABCD, 0x12EF, 0x0A0B, {0xDE, 0xAD, 0x00, 0x01, 0xBE, 0xEF, 0x7F, 0xF0}};
  EXPECT_EQ(Wide(guid), "0000ABCD-12EF-0A0B-DEAD-0001BEEF7FF0");
  EXPECT_EQ(Narrow(guid), "0000ABCD12EF0A0BDEAD0001BEEF7FF0");
  VeskFreeGuidString(nullptr);
}

TEST(GuidTest, CreatesDistinctVersion4Guids) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Guid guid;
    // Filling with 0xFF first means any field left unwritten would show.
    std::memset(&guid, 0xFF, sizeof guid);
    ASSERT_EQ(VeskCreateGuid(&guid), kVeskOk);
    // The top nibble of Data3 must be 4, and the top two bits of Data4[0] must be 10, which is 2.
    EXPECT_EQ(guid.Data3 >> 12, 4);
    EXPECT_EQ(guid.Data4[0] >> 6, 2);
    std::string text = Wide(guid);
    // Index 14 is the first digit of the third group, so it shows Data3's version nibble.
    EXPECT_EQ(text[14], '4');
    EXPECT_TRUE(seen.insert(text).second);
  }
  EXPECT_EQ(VeskCreateGuid(nullptr), kVeskError);
}

}  // namespace
