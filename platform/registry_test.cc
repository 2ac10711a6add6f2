/*
 * Tests the registry tree, its file and the registrar script. The tree tests check the text form,
 * case-insensitive names and the refusal of damaged text; the file tests check atomic updates,
 * that a damaged file survives, where the path comes from and that two forked processes lose no
 * increment. The view and script tests check per-user classes and how each script flag acts on
 * register and unregister.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/registrar_script.h"
#include "platform/registry_file.h"
#include "platform/registry_tree.h"
#include "platform/testing/temp_ipc_dir.h"

namespace vesk::platform {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Keys sort by their folded path, so "alpha" precedes "Zeta" although 'Z' sorts before 'a' in
// ASCII; HKLM\Software is written as an empty key because SetValue created it as a parent.
TEST(RegistryTreeTest, TextFormKeepsKeysSortedAndReadsBackTheSame) {
  RegistryTree tree;
  ASSERT_EQ(tree.SetValue("HKCR\\Zeta", "", "last"), kVeskOk);
  ASSERT_EQ(tree.SetValue("HKLM\\Software\\A \"quoted\" key", "Path", "C:\\dir\\x"), kVeskOk);
  ASSERT_EQ(tree.SetValue("HKEY_CLASSES_ROOT\\alpha", "Name", "v"), kVeskOk);
  ASSERT_EQ(tree.SetValue("HKCR\\alpha", "", "default"), kVeskOk);
  std::string text = tree.Serialize();
  // Backslashes in values are doubled in the text, but quotes inside a key's brackets are written
  // as they are.
  EXPECT_EQ(text,
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CLASSES_ROOT\\alpha]\n@=\"default\"\n\"Name\"=\"v\"\n\n"
            "[HKEY_CLASSES_ROOT\\Zeta]\n@=\"last\"\n\n"
            "[HKEY_LOCAL_MACHINE\\Software]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\A \"quoted\" key]\n\"Path\"=\"C:\\\\dir\\\\x\"\n\n");
  RegistryTree back;
  ASSERT_EQ(RegistryTree::Parse(text, &back), kVeskOk);
  EXPECT_EQ(back.Serialize(), text);
}

TEST(RegistryTreeTest, NamesCompareIgnoringCaseAndKeepTheirFirstSpelling) {
  RegistryTree tree;
  ASSERT_EQ(tree.SetValue("HKCR\\CLSID\\{Abc}", "ThreadingModel", "Apartment"), kVeskOk);
  // The second write matches the first case-insensitively, so it replaces the data but keeps the
  // spellings "{Abc}" and "ThreadingModel".
  ASSERT_EQ(tree.SetValue("hkey_classes_root\\clsid\\{ABC}", "threadingmodel", "Both"), kVeskOk);
  EXPECT_EQ(tree.GetValue("HKCR\\CLSID\\{abc}", "THREADINGMODEL"), "Both");
  EXPECT_EQ(tree.Subkeys("HKCR\\clsid"), std::vector<std::string>{"{Abc}"});
  // The key goes with its subkey, while the root HKCR exists regardless.
  tree.DeleteTree("HKCR\\Clsid");
  EXPECT_FALSE(tree.KeyExists("HKCR\\CLSID\\{Abc}"));
  EXPECT_FALSE(tree.KeyExists("HKCR\\CLSID"));
  EXPECT_TRUE(tree.KeyExists("HKCR"));
}

TEST(RegistryTreeTest, DamagedTextIsRefused) {
  // In order: empty text, a wrong header, a value before any key, an unknown root, an empty path
  // part, an unclosed quote, value names differing only in case, keys differing only in case, a
  // non-string value, and a last line with no newline.
  const char* cases[] = {
      "",
      "not a header\n",
      "Windows Registry Editor Version 5.00\n\n@=\"value before any key\"\n",
      "Windows Registry Editor Version 5.00\n\n[HKEY_NOWHERE\\x]\n",
      "Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\a\\\\b]\n",
      "Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\a]\n\"x\"=\"unclosed\n",
      "Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\a]\n\"x\"=\"1\"\n\"X\"=\"2\"\n",
      "Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\a]\n[HKEY_CLASSES_ROOT\\A]\n",
      "Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\a]\n\"x\"=dword:1\n",
      "Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\a]",  // cut short
  };
  for (const char* text : cases) {
    RegistryTree tree;
    ASSERT_EQ(tree.SetValue("HKCR\\keep", "", "me"), kVeskOk);
    EXPECT_NE(RegistryTree::Parse(text, &tree), kVeskOk) << text;
    EXPECT_EQ(tree.GetValue("HKCR\\keep", ""), "me") << "a refused parse leaves *out alone";
  }
}

TEST(RegistryFileTest, UpdateWritesAtomicallyAndAFailedChangeLeavesTheFile) {
  testing::TempDir dir;
  // The sub folder does not exist yet; Update creates it.
  RegistryFile file(dir.Sub("sub/registry.reg"));
  ASSERT_EQ(file.Update([](RegistryTree& t) { return t.SetValue("HKCU\\Software\\Vesk", "a", "1"); }),
            kVeskOk);
  std::string before = ReadFile(file.path());
  ASSERT_FALSE(before.empty());
  // The change edits its copy and then fails, so the file must keep the text of the first update.
  EXPECT_EQ(file.Update([](RegistryTree& t) {
    EXPECT_EQ(t.SetValue("HKCU\\Software\\Vesk", "b", "2"), kVeskOk);
    return kVeskError;
  }),
            kVeskError);
  EXPECT_EQ(ReadFile(file.path()), before);
  // Only the file and its lock are left in the folder: no temporary files.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Sub("sub"))) {
    (void)entry;
    ++entries;
  }
  // The two entries are registry.reg and registry.reg.lock; the lock file stays after its lock is
  // dropped.
  EXPECT_EQ(entries, 2);
}

TEST(RegistryFileTest, ADamagedFileIsNeverOverwritten) {
  testing::TempDir dir;
  std::string path = dir.Sub("registry.reg");
  // The line "rubbish" is neither a key, "@" nor a quoted name, so Parse refuses it.
  std::string damaged = "Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\a]\nrubbish\n";
  WriteFile(path, damaged);
  RegistryFile file(path);
  RegistryTree tree;
  EXPECT_NE(file.Read(&tree), kVeskOk);
  bool ran = false;
  EXPECT_NE(file.Update([&](RegistryTree& t) {
    ran = true;
    return t.SetValue("HKCR\\b", "", "x");
  }),
            kVeskOk);
  // Update stops at the failed read, before the change function is called.
  EXPECT_FALSE(ran);
  EXPECT_EQ(ReadFile(path), damaged);
}

TEST(RegistryFileTest, PathComesFromTheEnvironment) {
  {
    testing::ScopedEnv registry("VESK_REGISTRY", "/x/r.reg");
    EXPECT_EQ(RegistryFilePath(), "/x/r.reg");
  }
  // This expectation needs VESK_REGISTRY to give no path, so that XDG_CONFIG_HOME decides.
  testing::ScopedEnv registry("VESK_REGISTRY", nullptr);
  testing::ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(RegistryFilePath(), "/cfg/vesk/registry.reg");
}

TEST(RegistryFileTest, ConcurrentWritersInTwoProcessesLoseNoChange) {
  testing::TempDir dir;
  std::string path = dir.Sub("registry.reg");
  constexpr int kRounds = 40;
  // Parent and child run the same loop on one file; each round adds a new name, so every Update
  // changes the text and writes.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  bool child_side = child == 0;
  RegistryFile file(path);
  bool all_ok = true;
  for (int i = 0; i < kRounds; ++i) {
    std::string name = (child_side ? "child" : "parent") + std::to_string(i);
    all_ok &= file.Update([&](RegistryTree& t) {
      std::optional<std::string> count = t.GetValue("HKCU\\Software\\Count", "n");
      int n = count ? std::stoi(*count) : 0;
      ResultCode rc = t.SetValue("HKCU\\Software\\Count", "n", std::to_string(n + 1));
      return rc == kVeskOk ? t.SetValue("HKCU\\Software\\Names", name, "1") : rc;
    }) == kVeskOk;
  }
  // _exit ends the child at once without unwinding, so the child's TempDir does not remove the
  // folder the parent still reads.
  if (child_side) _exit(all_ok ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(all_ok);
  RegistryTree tree;
  ASSERT_EQ(file.Read(&tree), kVeskOk);
  // Each process adds kRounds, so the count reaches 40 + 40 = 80 only if no read-modify-write
  // overlapped another; a lost update leaves less.
  EXPECT_EQ(tree.GetValue("HKCU\\Software\\Count", "n"), std::to_string(2 * kRounds));
}

TEST(RegistryViewTest, PerUserClassesAreReadFirst) {
  RegistryTree tree;
  // Without per_user the key goes to HKEY_CLASSES_ROOT\CLSID\{X}; with it, to
  // HKEY_CURRENT_USER\Software\Classes\CLSID\{X}.
  ASSERT_EQ(tree.SetValue(ClassesRootWritePath("HKCR\\CLSID\\{X}", false), "", "machine"), kVeskOk);
  ASSERT_EQ(tree.SetValue(ClassesRootWritePath("HKCR\\CLSID\\{X}", true), "", "user"), kVeskOk);
  ASSERT_EQ(tree.SetValue(ClassesRootWritePath("HKCR\\CLSID\\{Y}", false), "", "m"), kVeskOk);
  EXPECT_EQ(ClassesRootWritePath("HKCR\\CLSID", true),
            "HKEY_CURRENT_USER\\Software\\Classes\\CLSID");
  EXPECT_EQ(ClassesRootWritePath("HKLM\\Software", true), "HKLM\\Software");
  EXPECT_EQ(ReadMergedValue(tree, "HKCR\\CLSID\\{X}", ""), "user");
  EXPECT_EQ(ReadMergedValue(tree, "HKCR\\CLSID\\{Y}", ""), "m");
  // {X} and {Y} come from the machine side; the user's {X} folds to a name already listed and is
  // not counted again.
  EXPECT_EQ(MergedSubkeys(tree, "HKCR\\CLSID").size(), 2u);
}

// Exercises a replacement, a %% escape, a doubled quote, nested keys with val lines, and each of
// NoRemove, ForceRemove and Delete.
constexpr char kScript[] = R"(
HKCR
{
  NoRemove Shared
  {
    ForceRemove 'Mine' = s 'My %NAME%'
    {
      Sub = s '%%literal'
      {
        val ThreadingModel = s 'Apartment'
      }
    }
    Plain = s 'plain value'
    {
      val Extra = s 'it''s'
    }
  }
}
HKLM
{
  NoRemove Software
  {
    Delete Stale
  }
}
)";

TEST(RegistrarScriptTest, RegisterAndUnregisterKeepTheirFlags) {
  RegistrarScript script;
  ASSERT_EQ(ParseRegistrarScript(kScript, {{"NAME", "Thing"}}, &script), kVeskOk);
  RegistryTree tree;
  // Prepared state: Old must go with its ForceRemove parent, Foreign and Other belong to no script
  // entry, and Stale must be deleted by its Delete line.
  ASSERT_EQ(tree.SetValue("HKCR\\Shared\\Mine\\Old", "", "removed by ForceRemove"), kVeskOk);
  ASSERT_EQ(tree.SetValue("HKCR\\Shared\\Plain", "Foreign", "kept"), kVeskOk);
  ASSERT_EQ(tree.SetValue("HKCR\\Shared\\Other", "", "kept"), kVeskOk);
  ASSERT_EQ(tree.SetValue("HKLM\\Software\\Stale\\x", "", "deleted"), kVeskOk);

  ASSERT_EQ(ApplyRegistrarScript(script, ScriptMode::kRegister, false, &tree), kVeskOk);
  EXPECT_EQ(tree.GetValue("HKCR\\Shared\\Mine", ""), "My Thing");
  EXPECT_FALSE(tree.KeyExists("HKCR\\Shared\\Mine\\Old"));
  EXPECT_EQ(tree.GetValue("HKCR\\Shared\\Mine\\Sub", ""), "%literal");
  EXPECT_EQ(tree.GetValue("HKCR\\Shared\\Mine\\Sub", "ThreadingModel"), "Apartment");
  EXPECT_EQ(tree.GetValue("HKCR\\Shared\\Plain", "Extra"), "it's");
  EXPECT_FALSE(tree.KeyExists("HKLM\\Software\\Stale"));
  std::string once = tree.Serialize();
  // A second registration must leave the text unchanged.
  ASSERT_EQ(ApplyRegistrarScript(script, ScriptMode::kRegister, false, &tree), kVeskOk);
  EXPECT_EQ(tree.Serialize(), once);

  // Unregistering deletes Mine whole and keeps Shared and its other child, since Shared is
  // NoRemove; Plain loses the script's default and Extra but stays, since Foreign is still in it.
  ASSERT_EQ(ApplyRegistrarScript(script, ScriptMode::kUnregister, false, &tree), kVeskOk);
  EXPECT_FALSE(tree.KeyExists("HKCR\\Shared\\Mine"));
  EXPECT_TRUE(tree.KeyExists("HKCR\\Shared\\Other"));
  EXPECT_EQ(tree.GetValue("HKCR\\Shared\\Plain", "Foreign"), "kept") << "a key with foreign values stays";
  EXPECT_FALSE(tree.GetValue("HKCR\\Shared\\Plain", "Extra"));
  EXPECT_FALSE(tree.GetValue("HKCR\\Shared\\Plain", ""));
  EXPECT_TRUE(tree.KeyExists("HKLM\\Software"));
}

TEST(RegistrarScriptTest, PerUserRegistrationGoesUnderTheUsersClasses) {
  RegistrarScript script;
  ASSERT_EQ(ParseRegistrarScript(kScript, {{"NAME", "Thing"}}, &script), kVeskOk);
  RegistryTree tree;
  ASSERT_EQ(ApplyRegistrarScript(script, ScriptMode::kRegister, true, &tree), kVeskOk);
  EXPECT_EQ(tree.GetValue("HKCU\\Software\\Classes\\Shared\\Mine", ""), "My Thing");
  // Nothing is written under the machine classes key, yet the merged read still finds the user
  // copy.
  EXPECT_FALSE(tree.KeyExists("HKEY_CLASSES_ROOT\\Shared"));
  EXPECT_EQ(ReadMergedValue(tree, "HKCR\\Shared\\Mine", ""), "My Thing");
}

TEST(RegistrarScriptTest, BadScriptsAreRefusedWhole) {
  // In order: empty text, an unclosed quote, a missing closing brace, a value type other than s,
  // an unknown replacement, an unknown root, a val line directly under a root, a flag with no
  // name, and a backslash in a name.
  const char* cases[] = {
      "",
      "HKCR { Key = s 'unclosed } }",
      "HKCR { Key = s 'v'",
      "HKCR { Key = d '1' }",
      "HKCR { Key = s '%UNKNOWN%' }",
      "NoSuchRoot { Key }",
      "HKCR { val Top = s 'root values are not allowed' }",
      "HKCR { ForceRemove }",
      "HKCR { a\\b = s 'no separators in names' }",
  };
  for (const char* text : cases) {
    RegistrarScript script;
    EXPECT_NE(ParseRegistrarScript(text, {}, &script), kVeskOk) << text;
  }
}

}  // namespace
}  // namespace vesk::platform
