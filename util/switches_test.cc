#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/vesk_util.h"

namespace {

struct SwitchCase {
  std::string argument;
  int result;
  std::string name;   // expected name buffer (unchanged "#" when nothing written)
  std::string value;  // expected value buffer (unchanged "#" when not touched)
};

const std::string kLong15(15, 'n');
const std::string kLong249(249, 'v');

const SwitchCase kCases[] = {
    {"/debug", 1, "debug", "#"},
    {"-log:c:\\x", 1, "log", "c:\\x"},
    {"-VeskClientCall", 1, "VeskClientCall", "#"},
    {"debug", 0, "#", "#"},
    {"", 0, "#", "#"},
    {"-", 1, "", "#"},
    {"-name:", 1, "name", ""},
    {"-" + kLong15, 1, kLong15, "#"},
    {"-" + kLong15 + "n", 0, "#", "#"},  // name of 16 does not fit
    {"-a:" + kLong249, 1, "a", kLong249},
    {"-a:" + kLong249 + "v", 0, "#", "#"},  // value of 250 does not fit
    {"-" + std::string(300, 'x') + ":" + std::string(300, 'y'), 0, "#", "#"},
};

// Buffers of exactly the documented size with a guard after each, so that
// asan and the guards both catch a write past the end.
struct Buffers {
  static constexpr size_t kNameRoom = 16;
  static constexpr size_t kValueRoom = 250;
  std::vector<char> name = std::vector<char>(kNameRoom + 1, '#');
  std::vector<char> value = std::vector<char>(kValueRoom + 1, '#');
  std::vector<char16_t> wname = std::vector<char16_t>(kNameRoom + 1, u'#');
  std::vector<char16_t> wvalue = std::vector<char16_t>(kValueRoom + 1, u'#');
};

template <typename Char>
std::string Text(const std::vector<Char>& buffer) {
  std::string out;
  for (Char c : buffer) {
    if (c == 0) return out;
    out.push_back(static_cast<char>(c));
  }
  return out.substr(0, 1);  // never terminated: the untouched fill
}

TEST(SwitchesTest, Table) {
  for (const SwitchCase& c : kCases) {
    SCOPED_TRACE(c.argument);
    std::string program = "vesk";
    std::string argument = c.argument;
    char* argv[] = {program.data(), argument.data()};
    std::u16string wprogram = u"vesk";
    std::u16string wargument(c.argument.begin(), c.argument.end());
    char16_t* wargv[] = {wprogram.data(), wargument.data()};

    Buffers b;
    EXPECT_EQ(ProcessParamsA(2, argv, 1, b.name.data(), b.value.data()), c.result);
    EXPECT_EQ(ProcessParamsW(2, wargv, 1, b.wname.data(), b.wvalue.data()), c.result);
    EXPECT_EQ(Text(b.name), c.name);
    EXPECT_EQ(Text(b.value), c.value);
    EXPECT_EQ(Text(b.wname), c.name);
    EXPECT_EQ(Text(b.wvalue), c.value);
    EXPECT_EQ(b.name.back(), '#');
    EXPECT_EQ(b.value.back(), '#');
    EXPECT_EQ(b.wname.back(), u'#');
    EXPECT_EQ(b.wvalue.back(), u'#');
  }
}

TEST(SwitchesTest, IndexOutsideTheArguments) {
  std::string argument = "-x";
  char* argv[] = {argument.data()};
  char name[16];
  char value[250];
  EXPECT_EQ(ProcessParamsA(1, argv, 1, name, value), 0);
  EXPECT_EQ(ProcessParamsA(1, argv, -1, name, value), 0);
  EXPECT_EQ(ProcessParamsA(1, argv, 0, name, value), 1);
}

}  // namespace
