/*
 * Checks GetMyDocumentsFolder against a series of user-dirs.dirs contents written under a
 * temporary home. It also checks that an XDG_CONFIG_HOME folder and VESK_DUMP_DIR are honoured in
 * turn. Each case deletes and rewrites the file, so one case's content never carries into the
 * next.
 */
#include "platform/documents_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/testing/temp_ipc_dir.h"

namespace vesk::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(DocumentsFolderTest, ReadsTheUsersDirectoriesFile) {
  TempDir home;
  // HOME points at a fresh TempDir, so every $HOME value and the ~/Documents fallback resolve
  // inside it.
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv config_env("XDG_CONFIG_HOME", nullptr);
  ScopedEnv dump_env("VESK_DUMP_DIR", nullptr);
  struct Case {
    const char* file;  // content of ~/.config/user-dirs.dirs; nullptr: no file
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, home.path() + "/Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", home.path() + "/Docs"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\n  XDG_DOCUMENTS_DIR=\"/srv/papers/\"\n",
       "/srv/papers"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Files\\\"\"\n", home.path() + "/My \"Files\""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n", home.path() + "/B"},
      // Set to the home folder itself: the folder is switched off.
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home.path() + "/Documents"},
      // Forms the file never holds are ignored.
      {"XDG_DOCUMENTS_DIR=relative\nXDG_DOCUMENTS_DIR=\"relative\"\n", home.path() + "/Documents"},
  };
  // The folder must exist before the ofstream below can create the file in it.
  std::filesystem::create_directories(home.Sub(".config"));
  for (const Case& c : cases) {
    std::filesystem::remove(home.Sub(".config/user-dirs.dirs"));
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // before GetMyDocumentsFolder reads it.
    if (c.file != nullptr) std::ofstream(home.Sub(".config/user-dirs.dirs")) << c.file;
    std::string folder;
    ASSERT_TRUE(GetMyDocumentsFolder(&folder));
    EXPECT_EQ(folder, c.expected) << (c.file != nullptr ? c.file : "(no file)");
  }
}

TEST(DocumentsFolderTest, ConfigFolderAndDumpFolderOverrides) {
  TempDir home, config;
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv config_env("XDG_CONFIG_HOME", config.path().c_str());
  ScopedEnv dump_env("VESK_DUMP_DIR", nullptr);
  // $HOME in this file still expands to the home TempDir, not to the config folder that holds the
  // file.
  std::ofstream(config.Sub("user-dirs.dirs")) << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  std::string folder;
  ASSERT_TRUE(GetCrashDumpFolder(&folder));
  EXPECT_EQ(folder, home.path() + "/Papers");
  // The override wins over the documents folder, and its trailing slash is dropped on the way.
  dump_env.Set("/var/tmp/dumps/");
  ASSERT_TRUE(GetCrashDumpFolder(&folder));
  EXPECT_EQ(folder, "/var/tmp/dumps");
}

}  // namespace
}  // namespace vesk::platform
