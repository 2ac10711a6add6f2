/*
 * Tests the GUID text converters: both text forms in both directions with case kept, refusal of
 * every malformed or wrongly sized text by all three parsers, lower-case formatting of the binary
 * form, and the two 64-bit numbers.
 */
#include "client/common/guid_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::client {
namespace {

// Every byte differs, so a field written in the wrong place or order shows in the expected texts.
const Guid kSample = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};

TEST(GuidTextTest, ConvertsBetweenTheTwoFormsKeepingCase) {
  struct Case {
    const char* input;
    const char* dashed;
    const char* plain;
  };
  // Each input, in either form, must give both forms with its letters' case unchanged, including
  // mixed case.
  const Case cases[] = {
      {"00112233445566778899AABBCCDDEEFF", "00112233-4455-6677-8899-AABBCCDDEEFF",
       "00112233445566778899AABBCCDDEEFF"},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", "00112233-4455-6677-8899-AABBCCDDEEFF",
       "00112233445566778899AABBCCDDEEFF"},
      {"0a1b2c3d4e5f60718293a4b5c6d7e8f9", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
       "0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
      {"0a1B2c3D-4e5F-6071-8293-A4b5C6d7E8f9", "0a1B2c3D-4e5F-6071-8293-A4b5C6d7E8f9",
       "0a1B2c3D4e5F60718293A4b5C6d7E8f9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UuidStr32To36(c.input), std::optional<std::string>(c.dashed)) << c.input;
    EXPECT_EQ(UuidStr36To32(c.input), std::optional<std::string>(c.plain)) << c.input;
  }
}

TEST(GuidTextTest, RefusesMalformedAndShortInput) {
  // These rows cover wrong lengths, a non-hex character, misplaced or wrong separators, braces and
  // an embedded NUL, in both the 36-character and the 32-character form.
  const std::string kBad[] = {
      "",
      "0011223344556677",                        // short
      "00112233445566778899AABBCCDDEEF",         // 31 digits
      "00112233445566778899AABBCCDDEEFF0",       // 33 digits
      "00112233-4455-6677-8899-AABBCCDDEEF",     // 35 characters
      "00112233-4455-6677-8899-AABBCCDDEEFF0",   // 37 characters
      "0011223G445566778899AABBCCDDEEFF",        // not a hex digit
      "00112233-4455-6677-8899-AABBCCDDEEFG",    // not a hex digit
      "001122334-455-6677-8899-AABBCCDDEEFF",    // dash out of place
      "00112233x4455x6677x8899xAABBCCDDEEFF",    // no dashes at all
      "00112233-4455-6677-8899+AABBCCDDEEFF",    // wrong separator
      "{00112233-4455-6677-8899-AABBCCDDEEFF}",  // braces
      std::string("00112233-4455-6677-8899-AABBCCDD\0EFF", 36),
      std::string("0011223344556677\08899AABBCCDDEEF", 32),
  };
  for (const std::string& text : kBad) {
    EXPECT_EQ(UuidStr32To36(text), std::nullopt) << text;
    EXPECT_EQ(UuidStr36To32(text), std::nullopt) << text;
    Guid guid{};
    // The binary parser must refuse the same texts as the text converters, since all of them share
    // one check.
    EXPECT_FALSE(UuidFromStr(text, &guid)) << text;
  }
}

TEST(GuidTextTest, FormatsAndParsesTheBinaryForm) {
  // Formatting writes lower case even though the sample's bytes were written with upper-case hex.
  EXPECT_EQ(UuidToStr32(kSample), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(UuidToStr36(kSample), "00112233-4455-6677-8899-aabbccddeeff");
  for (const char* text :
       {"00112233-4455-6677-8899-AABBCCDDEEFF", "00112233445566778899aabbccddeeff"}) {
    Guid parsed{};
    ASSERT_TRUE(UuidFromStr(text, &parsed)) << text;
    // Parsing upper case or plain input and formatting again always gives the lower-case dashed
    // form.
    EXPECT_EQ(UuidToStr36(parsed), "00112233-4455-6677-8899-aabbccddeeff") << text;
  }
}

TEST(GuidTextTest, Int64PairOfTheSampleGuid) {
  uint64_t first = 0;
  uint64_t second = 0;
  // 0x00112233 shifted up 32 bits, plus 0x4455 shifted up 16, plus 0x6677, gives
  // 0x0011223344556677.
  EXPECT_EQ(UuidToInt64Pair(kSample, &first, &second), 0x0011223344556677ULL);
  EXPECT_EQ(first, 0x0011223344556677ULL);
  // The bytes 88 to FF, read little-endian, reverse into 0xFFEEDDCCBBAA9988.
  EXPECT_EQ(second, 0xFFEEDDCCBBAA9988ULL);
  // Data1 with its top bit set must not be sign-extended.
  const Guid high = {0xF0000001, 0x8000, 0x0001, {1, 0, 0, 0, 0, 0, 0, 0x80}};
  // 0xF0000001 in the top half and 0x8000 in bits 16 to 31 give 0xF000000180000001. In the second
  // number, Data4[7]=0x80 becomes the top byte and Data4[0]=1 the lowest.
  EXPECT_EQ(UuidToInt64Pair(high, nullptr, &second), 0xF000000180000001ULL);
  EXPECT_EQ(second, 0x8000000000000001ULL);
}

}  // namespace
}  // namespace vesk::client
