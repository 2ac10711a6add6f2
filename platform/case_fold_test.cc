/*
 * Runs a table of name pairs through both functions, in both argument orders. It then checks that
 * ordering follows folded units rather than raw units.
 */
#include "platform/case_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::platform {
namespace {

struct NamePair {
  const char* what;
  std::u16string a;
  std::u16string b;
  bool equal;
};

TEST(CaseFoldTest, NamesTable) {
  // '@' and '[' sit just outside 'A'..'Z', and '`' and '{' just outside 'a'..'z'. '[' and '{'
  // differ by the same 0x20 as a case pair, yet they must stay two names.
  const NamePair cases[] = {
      {"identical", u"readme.txt", u"readme.txt", true},
      {"ascii case", u"ReadMe.TXT", u"readme.txt", true},
      {"all ascii letters", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ", u"abcdefghijklmnopqrstuvwxyz", true},
      {"neighbours of the letters", u"@[`{", u"@[`{", true},
      {"bracket is not a letter", u"[", u"{", false},
      {"latin-1 case differs", u"\u00C4rger", u"\u00E4rger", false},
      {"greek case differs", u"\u03A3", u"\u03C3", false},
      {"cjk", u"\u4E2A\u4EBA", u"\u4E2A\u4EBA", true},
      {"prefix", u"abc", u"abcd", false},
      {"empty", u"", u"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NamesEqualIgnoringCase(c.a, c.b), c.equal);
    EXPECT_EQ(NamesEqualIgnoringCase(c.b, c.a), c.equal);
    // Zero from the comparison must match equality exactly, so a sorted index finds the same names
    // a linear search would.
    EXPECT_EQ(CompareNamesIgnoringCase(c.a, c.b) == 0, c.equal);
  }
}

TEST(CaseFoldTest, CompareOrdersByFoldedUnits) {
  EXPECT_LT(CompareNamesIgnoringCase(u"Apple", u"banana"), 0);
  EXPECT_GT(CompareNamesIgnoringCase(u"banana", u"APPLE"), 0);
  // Folded, "ab" equals the first two units of "ABC", so only the length decides.
  EXPECT_LT(CompareNamesIgnoringCase(u"ab", u"ABC"), 0);
  // '_' (0x5F) lies between 'Z' and 'a': folding decides which side "B" is on.
  EXPECT_LT(CompareNamesIgnoringCase(u"_", u"B"), 0);
}

}  // namespace
}  // namespace vesk::platform
