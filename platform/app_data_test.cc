/*
 * Tests the folder lookup as environment variables are set, unset or relative, and folder creation
 * inside a fresh temporary directory that each test removes afterwards.
 */
#include "platform/app_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace vesk::platform {
namespace {

class AppDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vesk_app_data_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string root_;
};

TEST_F(AppDataTest, PathComesFromTheFirstAbsoluteVariable) {
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    std::string expected;
  };
  // A relative APPDATA falls through to XDG_DATA_HOME; in the last row the empty XDG_DATA_HOME is
  // not absolute and HOME is unset, so the result is empty.
  const Case cases[] = {
      {"/a/roaming", "/x/data", "/h", "/a/roaming"},
      {nullptr, "/x/data", "/h", "/x/data"},
      {"relative", "/x/data", "/h", "/x/data"},
      {nullptr, nullptr, "/h", "/h/.local/share"},
      {nullptr, "", nullptr, ""},
  };
  for (const Case& c : cases) {
    auto set = [](const char* name, const char* value) {
      if (value != nullptr) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    };
    set("APPDATA", c.appdata);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(ApplicationDataPath(), c.expected) << c.expected;
  }
}

TEST_F(AppDataTest, CreateFolderMakesParentsAndAcceptsAnExistingFolder) {
  std::string path = root_ + "/one/two/Quibex";
  ASSERT_TRUE(CreateFolder(path));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // mkdir's mode is reduced by the umask, so this holds for a umask such as 022 that leaves the
  // owner's bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(CreateFolder(path));
}

TEST_F(AppDataTest, CreateFolderFailsWhereAFileStands) {
  std::string file = root_ + "/file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // mkdir reports EEXIST for the file, so only the stat check rejects it.
  EXPECT_FALSE(CreateFolder(file));
  // Here the file's prefix passes as EEXIST, and the final mkdir under it fails.
  EXPECT_FALSE(CreateFolder(file + "/below"));
  EXPECT_FALSE(CreateFolder(""));
}

}  // namespace
}  // namespace vesk::platform
