/*
 * Tests the update-set checks: hashing against fixed digests, which paths may be installed,
 * acceptance of a well-formed set, the SetCheck each kind of damage yields, and the checked copy.
 * Sets are built with WriteSet in temporary folders and then spoiled in one way per case before
 * VerifyUpdateSet runs.
 */
#include "update/update_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/testing/temp_ipc_dir.h"
#include "update/testing/update_fixture.h"

namespace vesk::update {
namespace {

using testing::ReadFile;
using testing::WriteFile;
using testing::WriteSet;

// Hashes an empty file, "abc" and a million-byte file; the last needs 16 reads of 65536 bytes, so
// the hash carried across chunks is exercised.
TEST(UpdateSetTest, Sha256MatchesKnownDigests) {
  platform::testing::TempDir dir;
  struct Case {
    std::string text;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    WriteFile(dir.Sub("f"), c.text);
    Sha256Digest d;
    ASSERT_EQ(Sha256OfFile(dir.Sub("f"), &d), kVeskOk);
    // The size is printed on failure, since the million-byte text would flood the log.
    EXPECT_EQ(testing::Hex(d), c.hex) << c.text.size();
  }
}

TEST(UpdateSetTest, InstallablePaths) {
  // "local" alone passes because only a first component followed by a slash is reserved, and
  // "sub/update.sha256" because only the top-level list name is.
  const std::pair<const char*, bool> cases[] = {
      {"VeskClient", true},
      {"lib/libVeskCore.so", true},
      {"a b/c d", true},
      {"", false},
      {"/etc/passwd", false},
      {"../x", false},
      {"a/../../x", false},
      {"a/./b", false},
      {".", false},
      {"a//b", false},
      {"a/", false},
      {"a\\b", false},
      {"a\nb", false},
      {"local/update/x", false},
      {"update/x", false},
      {"update.sha256", false},
      {"sub/update.sha256", true},
      {"local", true},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(IsInstallablePath(path), ok) << path;
}

TEST(UpdateSetTest, GoodSetChecksOut) {
  platform::testing::TempDir dir;
  // One file sits in a subfolder, so the walk must accept "lib" as a folder on a listed path.
  WriteSet(dir.path(), {{"VeskClient", "new client"}, {"lib/libVeskCore.so", "core"}});
  std::vector<SetFile> files;
  ASSERT_EQ(VerifyUpdateSet(dir.path(), &files), SetCheck::kOk);
  ASSERT_EQ(files.size(), 2u);
  // WriteSet writes the list in map order, and 'V' (0x56) sorts before 'l' (0x6C), so the client
  // comes first.
  EXPECT_EQ(files[0].path, "VeskClient");
  EXPECT_EQ(files[1].path, "lib/libVeskCore.so");
  // sha256sum's binary marker is accepted as well.
  std::string list = ReadFile(dir.Sub(kSetListName));
  // Index 65 is the second separator of the first line, after 64 digits and a blank, where
  // sha256sum puts '*' in binary mode.
  list[65] = '*';
  WriteFile(dir.Sub(kSetListName), list);
  EXPECT_EQ(VerifyUpdateSet(dir.path(), &files), SetCheck::kOk);
}

TEST(UpdateSetTest, FaultySetsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> spoil;
    SetCheck expected;
  };
  // Sixty-four zeros parse as a digest; the cases using them only need the path refused, which
  // happens before any hashing.
  const std::string good_digest(64, '0');
  const Case cases[] = {
      {"missing folder", [](const std::string& d) { std::filesystem::remove_all(d); },
       SetCheck::kEmpty},
      {"empty folder",
       [](const std::string& d) {
         std::filesystem::remove_all(d);
         std::filesystem::create_directory(d);
       },
       SetCheck::kEmpty},
      {"no list", [](const std::string& d) { ::unlink((d + "/" + kSetListName).c_str()); },
       SetCheck::kNoList},
      {"empty list", [](const std::string& d) { WriteFile(d + "/" + kSetListName, ""); },
       SetCheck::kBadList},
      {"garbled line",
       [](const std::string& d) {
         // The line is shorter than 67 characters, so ParseListLine refuses it before reading any
         // digit.
         WriteFile(d + "/" + kSetListName, "not a digest  VeskClient\n");
       },
       SetCheck::kBadList},
      {"file listed twice",
       [](const std::string& d) {
         const std::string list = ReadFile(d + "/" + kSetListName);
         // The doubled list parses line by line until the first repeated path gives kBadList.
         WriteFile(d + "/" + kSetListName, list + list);
       },
       SetCheck::kBadList},
      {"wrong digest",
       [](const std::string& d) { WriteFile(d + "/VeskClient", "tampered client"); },
       SetCheck::kDigestMismatch},
      {"unlisted file", [](const std::string& d) { WriteFile(d + "/extra", "x"); },
       SetCheck::kUnlisted},
      {"unlisted folder",
       [](const std::string& d) { std::filesystem::create_directory(d + "/empty"); },
       SetCheck::kUnlisted},
      {"listed but missing", [](const std::string& d) { ::unlink((d + "/VeskClient").c_str()); },
       SetCheck::kMissing},
      {"../x",
       [&](const std::string& d) {
         // The appended line parses, so the refusal comes from IsInstallablePath as kBadPath
         // rather than kBadList.
         WriteFile(d + "/" + kSetListName,
                   ReadFile(d + "/" + kSetListName) + good_digest + "  ../x\n");
       },
       SetCheck::kBadPath},
      {"absolute",
       [&](const std::string& d) {
         WriteFile(d + "/" + kSetListName,
                   ReadFile(d + "/" + kSetListName) + good_digest + "  /etc/x\n");
       },
       SetCheck::kBadPath},
      {"symlink in place of a listed file",
       [](const std::string& d) {
         ::unlink((d + "/VeskClient").c_str());
         ::symlink("/bin/sh", (d + "/VeskClient").c_str());
       },
       SetCheck::kNotRegular},
      {"symlinked folder",
       [](const std::string& d) {
         // The link at "lib" is met by the walk before any hashing, and symlink_status reports a
         // link, giving kNotRegular.
         std::filesystem::remove_all(d + "/lib");
         ::symlink("/usr/lib", (d + "/lib").c_str());
       },
       SetCheck::kNotRegular},
      {"list is a symlink",
       [](const std::string& d) {
         // The list is moved out of the set and linked back, so ReadList's no-follow open refuses
         // it.
         std::filesystem::rename(d + "/" + kSetListName, d + "/../list");
         ::symlink((d + "/../list").c_str(), (d + "/" + kSetListName).c_str());
       },
       SetCheck::kNotRegular},
      {"a pipe", [](const std::string& d) { ::mkfifo((d + "/pipe").c_str(), 0600); },
       SetCheck::kNotRegular},
  };
  // Each case starts from a fresh folder with a good set, so the spoilings never add up.
  for (const Case& c : cases) {
    platform::testing::TempDir dir;
    const std::string set = dir.Sub("set");
    WriteSet(set, {{"VeskClient", "new client"}, {"lib/libVeskCore.so", "core"}});
    c.spoil(set);
    std::vector<SetFile> files;
    EXPECT_EQ(VerifyUpdateSet(set, &files), c.expected) << c.what;
    // A refused set must leave the output vector empty.
    EXPECT_TRUE(files.empty()) << c.what;
  }
}

TEST(UpdateSetTest, CheckedCopyRefusesAChangedFile) {
  platform::testing::TempDir dir;
  WriteFile(dir.Sub("src"), "payload");
  ::chmod(dir.Sub("src").c_str(), 0775);
  Sha256Digest digest;
  ASSERT_EQ(Sha256OfFile(dir.Sub("src"), &digest), kVeskOk);
  // With the matching digest the copy succeeds.
  ASSERT_EQ(CopyFileChecked(dir.Sub("src"), dir.Sub("dst"), &digest), kVeskOk);
  EXPECT_EQ(ReadFile(dir.Sub("dst")), "payload");
  struct stat st;
  ASSERT_EQ(::stat(dir.Sub("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // executable kept, group write dropped

  // Changing the source after it was hashed must make the checked copy fail and leave no target.
  WriteFile(dir.Sub("src"), "changed");
  EXPECT_EQ(CopyFileChecked(dir.Sub("src"), dir.Sub("dst2"), &digest), kVeskError);
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("dst2")));
}

}  // namespace
}  // namespace vesk::update
