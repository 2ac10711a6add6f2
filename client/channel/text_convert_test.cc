/*
 * Table tests for the two text conversions. Each table row holds a UTF-8 text and its UTF-16 form.
 * The round-trip rows are checked in both directions. The malformed-input rows are checked in one
 * direction only, against the U+FFFD replacement expected there.
 */
#include "client/channel/text_convert.h"

#include <gtest/gtest.h>

namespace vesk::client {
namespace {

using namespace std::string_literals;

// `what` names the row in failure messages; the other two fields hold the same text in each
// encoding.
struct Case {
  const char* what;
  std::string utf8;
  std::u16string utf16;
};

// Pairs that convert both ways without loss.
TEST(TextConvertTest, RoundTripTable) {
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii", "report.docx", u"report.docx"},
      {"cjk, three bytes each",
       "\xE6\xBE\x84\xE5\xB2\x9A\xE4\xB8\xAA\xE4\xBA\xBA\xE7\xA9\xBA\xE9\x97\xB4",
       u"\u6F84\u5C9A\u4E2A\u4EBA\u7A7A\u95F4"},
      {"surrogate pair", "a\xF0\x9F\x98\x80z", u"a\U0001F600z"},
      {"embedded NUL", "a\0b"s, u"a\0b"s},
      {"two-byte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
  };
  for (const Case& c : cases) {
    std::u16string wide = Utf8ToWide(c.utf8);
    EXPECT_EQ(wide, c.utf16) << c.what;
    // Reading index size() checks the terminator past the last unit, which matters for the
    // embedded-NUL row, where a NUL also sits inside.
    EXPECT_EQ(wide.c_str()[wide.size()], u'\0') << c.what;
    std::string narrow = WideToUtf8(c.utf16);
    EXPECT_EQ(narrow, c.utf8) << c.what;
    EXPECT_EQ(narrow.c_str()[narrow.size()], '\0') << c.what;
  }
  // Six characters of three bytes each give 18 bytes, so no character took a shorter or longer
  // form.
  EXPECT_EQ(WideToUtf8(u"\u6F84\u5C9A\u4E2A\u4EBA\u7A7A\u95F4").size(), 18u);
}

TEST(TextConvertTest, MalformedUtf8BecomesReplacement) {
  // One U+FFFD for each malformed sequence; the characters around it survive.
  const Case cases[] = {
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"truncated sequence at end", "ab\xE6\xBE", u"ab\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD"},
      {"byte FF", "x\xFF", u"x\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.utf16) << c.what;
  }
}

TEST(TextConvertTest, LoneSurrogatesBecomeReplacement) {
  // Each lone surrogate is expected to come out as EF BF BD, the three-byte UTF-8 form of U+FFFD,
  // while its neighbours pass through unchanged.
  const Case cases[] = {
      {"lone high at end", "a\xEF\xBF\xBD", u"a\xD83D"},
      {"lone low", "\xEF\xBF\xBDz", u"\xDE00z"},
      {"high then ascii",
       "\xEF\xBF\xBD"
       "b",
       u"\xD83D"
       u"b"},
      {"two highs", "\xEF\xBF\xBD\xEF\xBF\xBD", u"\xD83D\xD83D"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WideToUtf8(c.utf16), c.utf8) << c.what;
  }
}

}  // namespace
}  // namespace vesk::client
