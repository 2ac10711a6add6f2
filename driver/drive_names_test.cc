#include "driver/drive_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace vesk::driver {
namespace {

TEST(DriveNamesTest, NamesAreCheckedAsTheVolumeStoresThem) {
  struct Case {
    std::string utf8;
    int expected;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // outside the basic plane: two units
  const Case cases[] = {
      {"report.txt", 0},
      {"\xC3\xA9t\xC3\xA9", 0},
      {std::string(128, 'a'), 0},
      {std::string(129, 'a'), ENAMETOOLONG},
      {std::string(126, 'a') + emoji, 0},
      {std::string(127, 'a') + emoji, ENAMETOOLONG},
      {"bad\xC3", EILSEQ},
      {"\xED\xA0\x80", EILSEQ},  // an encoded surrogate
      {"a:b", EINVAL},
      {"a\\b", EINVAL},
      {"a*b", EINVAL},
      {"a?b", EINVAL},
      {"a\"b", EINVAL},
      {"a<b", EINVAL},
      {"a>b", EINVAL},
      {"a|b", EINVAL},
      {"a\tb", EINVAL},
      {"", EINVAL},
      {".", EINVAL},
      {"..", EINVAL},
      // The driver's hidden names begin with a lone surrogate, which no
      // UTF-8 name gives; the prefix of earlier versions is a name like any.
      {"\xED\xB0\x80vesk-deleted-12", EILSEQ},
      {".vesk-deleted-12", 0},
  };
  for (const Case& c : cases) {
    std::u16string name;
    EXPECT_EQ(DriveNameFromUtf8(c.utf8, &name), c.expected) << c.utf8;
    if (c.expected != 0) {
      EXPECT_TRUE(name.empty());
    }
  }
}

TEST(DriveNamesTest, RoundTripAndBadUtf16) {
  std::u16string name;
  ASSERT_EQ(DriveNameFromUtf8("caf\xC3\xA9 \xF0\x9F\x98\x80", &name), 0);
  EXPECT_EQ(name.size(), 7u);
  std::string back;
  ASSERT_TRUE(DriveNameToUtf8(name, &back));
  EXPECT_EQ(back, "caf\xC3\xA9 \xF0\x9F\x98\x80");
  const char16_t lone[] = {u'a', 0xD800, 0};
  EXPECT_FALSE(DriveNameToUtf8(lone, &back));
  EXPECT_TRUE(back.empty());
}

}  // namespace
}  // namespace vesk::driver
