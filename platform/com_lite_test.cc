/*
 * Checks that GUID text round-trips through MakeGuid, ToString and Parse, and that the module's
 * lock count decides whether it can unload.
 */
#include "platform/com_lite.h"

#include <gtest/gtest.h>

namespace vesk::platform {
namespace {

TEST(ComGuidTest, TextFormsReadBackAndBadTextsAreRefused) {
  constexpr ComGuid kGuid = MakeGuid("{6D55D5BB-D23D-4322-BCF6-ACA23FCC1896}");
  EXPECT_EQ(kGuid.ToString(), "{6D55D5BB-D23D-4322-BCF6-ACA23FCC1896}");
  EXPECT_EQ(ComGuid::Parse("{6d55d5bb-d23d-4322-bcf6-aca23fcc1896}"), kGuid);
  // data4 begins with the fourth group's "BC" and ends with the last pair, "96".
  EXPECT_EQ(kGuid.data4[0], 0xBC);
  EXPECT_EQ(kGuid.data4[7], 0x96);
  // Refused in turn: empty text, no braces, a short last group, a non-hex digit and a wrong
  // separator.
  for (const char* bad : {"", "6D55D5BB-D23D-4322-BCF6-ACA23FCC1896",
                          "{6D55D5BB-D23D-4322-BCF6-ACA23FCC189}",
                          "{6D55D5BB-D23D-4322-BCF6-ACA23FCC189G}",
                          "{6D55D5BB+D23D-4322-BCF6-ACA23FCC1896}"}) {
    EXPECT_FALSE(ComGuid::Parse(bad).has_value()) << bad;
  }
}

TEST(ComModuleTest, CanUnloadOnlyWithoutLocks) {
  ComModule module;
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
  module.Lock();
  module.Lock();
  module.Unlock();
  // Two locks less one unlock leaves one lock.
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
  module.Unlock();
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

}  // namespace
}  // namespace vesk::platform
