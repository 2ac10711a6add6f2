/*
 * Unit tests of Script's line parsing. They cover accepted reply and die-holding rules with their
 * fields read back, malformed lines that must each be refused with a reason while the defaults
 * stay in place, and the three program-wide options.
 */
#include "sim/script.h"

#include <gtest/gtest.h>

namespace vesk::sim {
namespace {

TEST(ScriptTest, ReplyRules) {
  Script script;
  std::string error;
  // The two blanks before '#' check that a trailing comment is dropped after any run of blanks.
  ASSERT_TRUE(script.Apply("reply control1 echo 400 every 3  # slow now and then", &error));
  ASSERT_TRUE(script.Apply("reply data3 never", &error));
  ASSERT_TRUE(script.Apply("die-holding data1", &error));
  // An empty line must be accepted as a no-op, just as a blank line of a script file is.
  ASSERT_TRUE(script.Apply("", &error));
  const ReplyRule c1 = script.Rule(Channel::kControl1);
  EXPECT_EQ(c1.kind, ReplyKind::kEcho);
  EXPECT_EQ(c1.delay_ms, 400u);
  EXPECT_EQ(c1.every, 3u);
  EXPECT_EQ(script.Rule(Channel::kData3).kind, ReplyKind::kNever);
  EXPECT_TRUE(script.Rule(Channel::kData1).die_holding);
  script.ClearDieHolding(Channel::kData1);
  EXPECT_FALSE(script.Rule(Channel::kData1).die_holding);
}

TEST(ScriptTest, BadLinesChangeNothing) {
  const char* bad[] = {
      "reply control2 echo",          // not a request channel
      "reply control1",               // kind missing
      "reply control1 loud",          // unknown kind
      "reply control1 echo x",        // bad delay
      "reply control1 echo 5 every",  // count missing
      "reply control1 echo 5 every 0",
      "die-holding",
      "exit-after soon",
      "dance",
  };
  Script script;
  for (const char* line : bad) {
    std::string error;
    // Each refusal must also give its reason through `error`.
    EXPECT_FALSE(script.Apply(line, &error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
  // Most bad lines aim at control1 or exit-after. Their defaults still holding shows that none of
  // those lines was applied.
  EXPECT_EQ(script.Rule(Channel::kControl1).kind, ReplyKind::kStatus);
  EXPECT_EQ(script.exit_after_ms(), 0u);
}

TEST(ScriptTest, ProgramOptions) {
  Script script;
  std::string error;
  ASSERT_TRUE(script.Apply("never-ready", &error));
  ASSERT_TRUE(script.Apply("ignore-exit", &error));
  ASSERT_TRUE(script.Apply("exit-after 250", &error));
  EXPECT_TRUE(script.never_ready());
  EXPECT_TRUE(script.ignore_exit());
  EXPECT_EQ(script.exit_after_ms(), 250u);
}

}  // namespace
}  // namespace vesk::sim
