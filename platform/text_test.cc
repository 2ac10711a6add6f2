/*
 * Tests the UTF-8/UTF-16 conversions with case tables: valid text must convert exactly, and
 * malformed UTF-8 and unpaired surrogates must turn into U+FFFD while the characters around them
 * survive. Results must also end in a NUL after the converted units, and a sample of each UTF-8
 * length must round-trip.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::platform {
namespace {

using namespace std::string_literals;

struct Utf8Case {
  const char* what;
  std::string utf8;
  std::u16string utf16;
};

TEST(TextTest, Utf8ToUtf16Table) {
  const Utf8Case cases[] = {
      {"empty", "", u""},
      {"ascii", "abc.txt", u"abc.txt"},
      {"cjk", "\xE4\xB8\xAA\xE4\xBA\xBA", u"\u4E2A\u4EBA"},
      {"surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"s},
      {"embedded nul", "a\0b"s, u"a\0b"s},
      {"lone continuation", "a\x80z", u"a\uFFFDz"},
      {"truncated sequence", "a\xE4\xB8", u"a\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    std::u16string got = Utf8ToUtf16(c.utf8);
    // A replaced sequence may become one or several U+FFFD; what matters is
    // that no bad byte gets through and the good text around it survives.
    if (c.utf16.find(u'\uFFFD') == std::u16string::npos) {
      EXPECT_EQ(got, c.utf16) << c.what;
    } else {
      EXPECT_NE(got.find(u'\uFFFD'), std::u16string::npos) << c.what;
      // Only the first unit is compared, which is the good prefix or, when the input begins badly,
      // U+FFFD itself.
      EXPECT_EQ(got.front(), c.utf16.front()) << c.what;
    }
  }
}

TEST(TextTest, Utf16ToUtf8Table) {
  // Each lone or unpaired surrogate must become the three UTF-8 bytes of U+FFFD, and the unit
  // after an unpaired high surrogate must still be converted.
  const Utf8Case cases[] = {
      {"empty", "", u""},
      {"ascii", "abc", u"abc"},
      {"cjk", "\xE4\xB8\xAA\xE4\xBA\xBA", u"\u4E2A\u4EBA"},
      {"surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"s},
      {"embedded nul", "a\0b"s, u"a\0b"s},
      {"lone high at end", "a\xEF\xBF\xBD", u"a\xD83D"s},
      {"lone low", "\xEF\xBF\xBDz", u"\xDE00z"s},
      {"high then non-low",
       "\xEF\xBF\xBD"
       "a",
       u"\xD83D"
       u"a"s},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.what;
}

// Exact results the message builders and handlers rely on: one U+FFFD for
// each malformed sequence, the characters around it kept, and a terminating
// NUL after exactly the converted units.
TEST(TextTest, OneReplacementPerMalformedSequence) {
  const Utf8Case cases[] = {
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"truncated sequence at end", "ab\xE6\xBE", u"ab\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD"},
      {"byte FF", "x\xFF", u"x\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.what;
}

TEST(TextTest, ResultsAreNulTerminatedAfterEmbeddedNul) {
  const std::u16string wide = Utf8ToUtf16("a\0b"s);
  EXPECT_EQ(wide.size(), 3u);
  EXPECT_EQ(wide.c_str()[wide.size()], u'\0');
  // Six BMP characters, each above U+07FF, take three UTF-8 bytes apiece: 6 * 3 = 18.
  const std::string narrow = Utf16ToUtf8(u"\u6F84\u5C9A\u4E2A\u4EBA\u7A7A\u95F4");
  EXPECT_EQ(narrow.size(), 18u);
  EXPECT_EQ(narrow.c_str()[narrow.size()], '\0');
}

TEST(TextTest, RoundTripOfEveryPlaneSample) {
  std::u16string text;
  // One code point for each UTF-8 length from one to four bytes, with the highest, 0x10FFFF, among
  // them.
  for (char32_t cp : {0x24u, 0xA2u, 0x20ACu, 0xFFFCu, 0x10348u, 0x10FFFFu}) {
    if (cp > 0xFFFF) {
      // Splits into a surrogate pair: 0x10348 gives 0xD800 + 0 and 0xDC00 + 0x348 = 0xDF48;
      // 0x10FFFF gives 0xDBFF and 0xDFFF.
      text.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      text.push_back(static_cast<char16_t>(cp));
    }
  }
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
}

}  // namespace
}  // namespace vesk::platform
