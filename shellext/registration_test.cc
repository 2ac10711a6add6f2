/*
 * Tests the built library through its exported entry points, loaded with dlopen as a host would. A
 * fixture seeds a temporary registry file with other programs' entries and points VESK_REGISTRY at
 * it. The tests then check several things: registering twice gives identical bytes and
 * unregistering restores the file exactly. DllInstall picks per-user registration only for a
 * case-insensitive "user". A damaged file fails registration and is left untouched. The tests also
 * check factory and lifetime behaviour of the class objects, that no signal handler changes, and
 * that the dynamic symbol table defines exactly the five entry points.
 */
#include <elf.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry_file.h"
#include "platform/shell_interfaces.h"
#include "platform/text.h"
#include "platform/testing/temp_ipc_dir.h"
#include "shellext/class_ids.h"
#include "shellext/shellext_test_support.h"

namespace vesk::shellext {
namespace {

using namespace platform;
using testing::Library;

// Reads the whole file as raw bytes, so tests can compare the registry file byte for byte before
// and after an operation.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Overlay identifiers are always registered under this machine key, even for a per-user install.
constexpr char kOverlayKey[] =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";

class RegistrationTest : public ::testing::Test {
 protected:
  // The seeded siblings must survive every register/unregister cycle. The pre-created shared
  // parents are what let unregistering return the file to its exact starting bytes.
  void SetUp() override {
    ASSERT_NE(Library::Get().handle, nullptr) << dlerror();
    // A registry as a machine has it: the shared parents, and other
    // programs' entries beside ours.
    RegistryFile file(path_);
    ASSERT_EQ(file.Update([](RegistryTree& t) {
      ResultCode rc = kVeskOk;
      // After the first failure the remaining calls are skipped, and the failing code is what the
      // update callback returns.
      auto set = [&](const char* key, const char* name, const char* value) {
        if (rc == kVeskOk) rc = t.SetValue(key, name, value);
      };
      set("HKCR\\CLSID\\{00000000-1111-2222-3333-444444444444}", "", "Other Class");
      set("HKCR\\*\\shellex\\ContextMenuHandlers\\Other", "", "{x}");
      set("HKCR\\Directory\\shellex\\ContextMenuHandlers\\Other", "", "{x}");
      set("HKCR\\Drive\\shellex\\ContextMenuHandlers\\Other", "", "{x}");
      set("HKCR\\AppID\\{other}", "", "Other");
      set("HKCR\\TypeLib\\{other}\\1.0", "", "OtherLib");
      set("HKCR\\Interface\\{other}", "", "IOther");
      set((std::string(kOverlayKey) + "\\OtherOverlay").c_str(), "", "{y}");
      set("HKCU\\Software\\Classes\\CLSID\\{other}", "", "User Class");
      return rc;
    }),
              kVeskOk);
  }

  // This uses EXPECT rather than ASSERT, because a fatal assertion cannot return from a function
  // with a value. A failed read yields an empty tree.
  RegistryTree Read() {
    RegistryTree tree;
    EXPECT_EQ(RegistryFile(path_).Read(&tree), kVeskOk);
    return tree;
  }

  // The declaration order matters: members initialize in this order, and path_ needs dir_ while
  // registry_ needs path_.
  platform::testing::TempDir dir_;
  std::string path_ = dir_.Sub("registry.reg");
  // Points the library at this fixture's file for the fixture's lifetime, so no test touches
  // another registry.
  platform::testing::ScopedEnv registry_{"VESK_REGISTRY", path_.c_str()};
};

TEST_F(RegistrationTest, RegisteringTwiceIsIdenticalAndUnregisteringRestoresTheFile) {
  std::string before = ReadFile(path_);
  ASSERT_EQ(Library::Get().register_server(), S_OK);
  std::string once = ReadFile(path_);
  RegistryTree tree = Read();
  std::string menu = "HKCR\\CLSID\\" + kClsidVeskCtxMenuExt.ToString();
  EXPECT_EQ(tree.GetValue(menu, ""), "VeskCtxMenuExt Class");
  EXPECT_EQ(tree.GetValue(menu + "\\InprocServer32", ""), Library::Get().path);
  EXPECT_EQ(tree.GetValue(menu + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(tree.GetValue(menu + "\\ProgID", ""), "VeskSlEx.VeskCtxMenuExt.1");
  EXPECT_EQ(tree.GetValue(menu + "\\TypeLib", ""), kLibidVeskSlExLib.ToString());
  EXPECT_EQ(tree.GetValue("HKCR\\VeskSlEx.VeskCtxMenuExt\\CurVer", ""),
            "VeskSlEx.VeskCtxMenuExt.1");
  // The menu handler must appear under each of the three shell roots with the menu class's CLSID.
  for (const char* root : {"*", "Directory", "Drive"}) {
    EXPECT_EQ(tree.GetValue(std::string("HKCR\\") + root + "\\shellex\\ContextMenuHandlers\\VeskSlEx",
                            ""),
              kClsidVeskCtxMenuExt.ToString());
  }
  for (const OverlayClass& overlay : kOverlayClasses) {
    std::string key = "HKCR\\CLSID\\" + overlay.clsid.ToString();
    EXPECT_EQ(tree.GetValue(key, ""), std::string(overlay.name) + " Class");
    EXPECT_EQ(tree.KeyExists(key + "\\Programmable"), overlay.script == 106) << overlay.name;
    EXPECT_EQ(tree.GetValue(std::string(kOverlayKey) + "\\" + std::string(overlay.name), ""),
              overlay.clsid.ToString());
  }
  std::string appid = kAppidVeskSlEx.ToString();
  EXPECT_EQ(tree.GetValue("HKCR\\AppID\\" + appid, ""), "VeskSlEx");
  EXPECT_EQ(tree.GetValue("HKCR\\AppID\\VeskSlEx.DLL", "AppID"), appid);
  EXPECT_EQ(tree.GetValue("HKCR\\TypeLib\\" + kLibidVeskSlExLib.ToString() + "\\1.0", ""),
            "VeskSlExLib");

  // A second registration over an existing one must not change a single byte, so registration
  // replaces its keys rather than duplicating them.
  ASSERT_EQ(Library::Get().register_server(), S_OK);
  EXPECT_TRUE(ReadFile(path_) == once);
  ASSERT_EQ(Library::Get().unregister_server(), S_OK);
  EXPECT_TRUE(ReadFile(path_) == before);
}

// DllInstall(1, …) registers and DllInstall(0, …) unregisters. Only the command line "user", in
// any letter case, selects per-user registration. A longer word, an empty string and null all mean
// the machine.
TEST_F(RegistrationTest, DllInstallRegistersPerUserOnlyForTheUserCommandLine) {
  struct Case {
    const char16_t* command_line;
    bool per_user;
  };
  const Case cases[] = {{u"user", true}, {u"USER", true}, {u"uSeR", true},
                        {u"users", false}, {u"", false}, {nullptr, false}};
  std::string clsid = kClsidVeskCtxMenuExt.ToString();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command_line == nullptr ? "null" : Utf16ToUtf8(c.command_line));
    std::string start = ReadFile(path_);
    ASSERT_EQ(Library::Get().install(1, c.command_line), S_OK);
    RegistryTree tree = Read();
    // Per-user classes go under the user's Software\Classes and machine classes under the classes
    // root, and never both. Either way, the merged HKCR read finds the server path.
    EXPECT_EQ(tree.KeyExists("HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\" + clsid), c.per_user);
    EXPECT_EQ(tree.KeyExists("HKEY_CLASSES_ROOT\\CLSID\\" + clsid), !c.per_user);
    EXPECT_EQ(ReadMergedValue(tree, "HKCR\\CLSID\\" + clsid + "\\InprocServer32", ""),
              Library::Get().path);
    // Overlay identifiers stay under the machine's key either way.
    EXPECT_TRUE(tree.KeyExists(std::string(kOverlayKey) + "\\VeskOverlayIcon7"));
    ASSERT_EQ(Library::Get().install(0, c.command_line), S_OK);
    tree = Read();
    EXPECT_FALSE(ReadMergedValue(tree, "HKCR\\CLSID\\" + clsid, ""));
    // After uninstalling, only the seeded "Other" handler may remain under the file-root handlers,
    // so the count must be exactly 1.
    EXPECT_FALSE(MergedSubkeys(tree, "HKCR\\*\\shellex\\ContextMenuHandlers").size() != 1);
    EXPECT_FALSE(tree.KeyExists(std::string(kOverlayKey) + "\\VeskOverlayIcon7"));
    // The machine's side is as it was; per user, the shared parents that
    // registration made stay, as they do on the machine.
    if (!c.per_user) {
      EXPECT_TRUE(ReadFile(path_) == start);
    }
  }
}

// The "?" line makes the file unparsable. Both entry points must report failure, and the file must
// be left byte for byte as written, which shows that nothing was applied part way.
TEST_F(RegistrationTest, ADamagedRegistryFailsRegistrationAndIsLeftAlone) {
  std::string damaged = "Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\x]\n?\n";
  std::ofstream(path_, std::ios::binary) << damaged;
  EXPECT_FALSE(Succeeded(Library::Get().register_server()));
  EXPECT_FALSE(Succeeded(Library::Get().install(1, u"user")));
  EXPECT_EQ(ReadFile(path_), damaged);
}

// An unknown CLSID gives CLASS_E_CLASSNOTAVAILABLE and leaves the out pointer null. A null out
// pointer gives E_POINTER. The menu factory refuses the overlay interface with E_NOINTERFACE.
TEST(ClassObjectTest, EveryClassHasAFactoryAndOthersAreNotAvailable) {
  const Library& lib = Library::Get();
  ASSERT_NE(lib.handle, nullptr);
  ComPtr<IClassFactoryLite> factory;
  ComGuid unknown = MakeGuid("{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(lib.get_class_object(&unknown, &kIidIClassFactory, factory.Out()),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_FALSE(factory);
  EXPECT_EQ(lib.get_class_object(&kClsidVeskCtxMenuExt, &kIidIClassFactory, nullptr), E_POINTER);

  ComPtr<IContextMenuLite> menu =
      lib.Create<IContextMenuLite>(kClsidVeskCtxMenuExt, kIidIContextMenu);
  EXPECT_TRUE(menu);
  ComPtr<IShellIconOverlayIdentifierLite> wrong;
  ASSERT_EQ(lib.get_class_object(&kClsidVeskCtxMenuExt, &kIidIClassFactory, factory.Out()), S_OK);
  EXPECT_EQ(factory->CreateInstance(nullptr, kIidIShellIconOverlayIdentifier, wrong.Out()),
            E_NOINTERFACE);
  for (const OverlayClass& overlay : kOverlayClasses) {
    ComPtr<IShellIconOverlayIdentifierLite> handler =
        lib.Create<IShellIconOverlayIdentifierLite>(overlay.clsid, kIidIShellIconOverlayIdentifier);
    ASSERT_TRUE(handler) << overlay.name;
    int32_t priority = -1;
    EXPECT_EQ(handler->GetPriority(&priority), S_OK);
    EXPECT_EQ(priority, overlay.priority);
    // This buffer holds 4096 UTF-16 units, enough for the library path and its terminator.
    char16_t buffer[4096];
    int32_t index = -1;
    uint32_t flags = 0;
    ASSERT_EQ(handler->GetOverlayInfo(buffer, 4096, &index, &flags), S_OK);
    EXPECT_EQ(Utf16ToUtf8(buffer), lib.path);
    EXPECT_EQ(index, overlay.icon_index);
    EXPECT_EQ(flags, kIsioiIconFile | kIsioiIconIndex);
    // A buffer one short of the path is refused, not filled with a cut path.
    buffer[0] = u'#';
    // A size equal to the path's length leaves no room for the terminator. A 20-character path
    // needs 21 units, so 20 must be refused with the buffer untouched.
    int32_t short_size = static_cast<int32_t>(lib.path.size());
    EXPECT_EQ(handler->GetOverlayInfo(buffer, short_size, &index, &flags), E_NOT_SUFFICIENT_BUFFER);
    EXPECT_EQ(buffer[0], u'#');
  }
}

// can_unload_now must report S_FALSE while any object or factory lock lives, and S_OK again once
// all are gone. The first assertion needs no object to be left over from earlier tests.
TEST(ClassObjectTest, TheModuleStaysLoadedWhileAnObjectOrAFactoryLockLives) {
  const Library& lib = Library::Get();
  ASSERT_NE(lib.handle, nullptr);
  ASSERT_EQ(lib.can_unload_now(), S_OK);
  {
    ComPtr<IShellIconOverlayIdentifierLite> handler = lib.Create<IShellIconOverlayIdentifierLite>(
        kOverlayClasses[3].clsid, kIidIShellIconOverlayIdentifier);
    ASSERT_TRUE(handler);
    EXPECT_EQ(lib.can_unload_now(), S_FALSE);
  }
  EXPECT_EQ(lib.can_unload_now(), S_OK);
  {
    ComPtr<IContextMenuLite> menu = lib.Create<IContextMenuLite>(kClsidVeskCtxMenuExt,
                                                                 kIidIContextMenu);
    ComPtr<IShellExtInitLite> init;
    // The second interface holds its own reference, so releasing the first one must not free the
    // object.
    ASSERT_EQ(menu->QueryInterface(kIidIShellExtInit, init.Out()), S_OK);
    menu.Reset();
    EXPECT_EQ(lib.can_unload_now(), S_FALSE) << "the object lives through its other interface";
  }
  EXPECT_EQ(lib.can_unload_now(), S_OK);
  // This uses a raw pointer so the factory can be released by hand right after LockServer. That
  // leaves only the lock to keep the module loaded.
  IClassFactoryLite* factory = nullptr;
  ASSERT_EQ(lib.get_class_object(&kClsidVeskCtxMenuExt, &kIidIClassFactory,
                                 reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(factory->LockServer(true), S_OK);
  factory->Release();
  EXPECT_EQ(lib.can_unload_now(), S_FALSE);
  ASSERT_EQ(lib.get_class_object(&kClsidVeskCtxMenuExt, &kIidIClassFactory,
                                 reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(factory->LockServer(false), S_OK);
  factory->Release();
  EXPECT_EQ(lib.can_unload_now(), S_OK);
}

// The names the library's dynamic symbol table defines.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  // Parses the file as 64-bit ELF. If the image is too small or the section table runs past the
  // end, the result is an empty set, which fails the comparison instead of reading out of bounds.
  std::string image = ReadFile(path);
  std::set<std::string> names;
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  if (header->e_shoff == 0 || header->e_shoff + header->e_shnum * sizeof(Elf64_Shdr) > image.size()) {
    return names;
  }
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    // Only dynamic symbol tables count, and only those whose linked string table index is inside
    // the section table.
    if (sections[i].sh_type != SHT_DYNSYM || sections[i].sh_link >= header->e_shnum) continue;
    const Elf64_Shdr& strings = sections[sections[i].sh_link];
    size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    for (size_t s = 0; s < count; ++s) {
      // Undefined symbols are imports from other libraries, and local ones are not exported, so
      // both are skipped.
      if (symbols[s].st_shndx == SHN_UNDEF || symbols[s].st_name == 0) continue;
      if (ELF64_ST_BIND(symbols[s].st_info) == STB_LOCAL) continue;
      // The symbol's name is a NUL-terminated string at st_name within the linked string table.
      names.insert(image.data() + strings.sh_offset + symbols[s].st_name);
    }
  }
  return names;
}

// Every handler is recorded before the library is first loaded in this process, so anything its
// loading or registration installs would show up.
TEST(ExportsTest, LoadingAndRegisteringChangeNoSignalHandler) {
  // Each test runs in a process of its own, so the library is loaded here.
  struct sigaction before[NSIG] = {};
  // Signal numbers start at 1, because 0 is not a signal, and run up to NSIG - 1.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, nullptr, &before[sig]);
  const Library& lib = Library::Get();
  ASSERT_NE(lib.handle, nullptr);
  platform::testing::TempDir dir;
  std::string path = dir.Sub("registry.reg");
  // A private temporary registry keeps this registration out of any other test's file.
  platform::testing::ScopedEnv registry("VESK_REGISTRY", path.c_str());
  EXPECT_EQ(lib.register_server(), S_OK);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction after = {};
    sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before[sig].sa_handler) << "signal " << sig;
  }
}

// The entry points are checked twice: dlsym must find each of them, and the ELF table must define
// no other names.
TEST(ExportsTest, TheLibraryExportsExactlyTheFiveEntryPoints) {
  const Library& lib = Library::Get();
  ASSERT_NE(lib.handle, nullptr);
  EXPECT_NE(lib.can_unload_now, nullptr);
  EXPECT_NE(lib.get_class_object, nullptr);
  EXPECT_NE(lib.register_server, nullptr);
  EXPECT_NE(lib.unregister_server, nullptr);
  EXPECT_NE(lib.install, nullptr);
  std::set<std::string> expected = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                    "DllUnregisterServer", "DllInstall"};
  std::set<std::string> defined = DefinedDynamicSymbols(lib.path);
  // Sanitizer builds add their runtime's hooks; ours are exactly the five.
  std::erase_if(defined, [](const std::string& name) {
    return name.starts_with("__asan") || name.starts_with("__ubsan") ||
           name.starts_with("__tsan") || name.starts_with("__sanitizer");
  });
  EXPECT_EQ(defined, expected);
}

}  // namespace
}  // namespace vesk::shellext
