/*
 * Implements the host: CreateObject reads a class's InprocServer32 path from the merged registry
 * view, and Load opens that library once per path and resolves its five exports, caching the
 * result. The library's class factory then makes the object. OverlayHandlers and MenuHandlers list
 * a key's subkeys and keep those whose default value parses as a class id. ShellPathOf maps a path
 * under a drive root to drive-letter form.
 */
#include "shellext/host/shell_host.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/drive_mounts.h"
#include "platform/registry_file.h"
#include "platform/text.h"

namespace vesk::shellext {

using namespace platform;

namespace {

// False when dlsym finds no such symbol.
template <class Fn>
bool Resolve(void* handle, const char* name, Fn** out) {
  *out = reinterpret_cast<Fn*>(dlsym(handle, name));
  return *out != nullptr;
}

constexpr char kOverlayKey[] =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";

}  // namespace

bool ShellHost::Load(const std::string& path, LoadedLibrary* out) {
  // A cached path returns the same handle and exports, so each library is opened only once per
  // host.
  auto known = libraries_.find(path);
  if (known != libraries_.end()) {
    *out = known->second;
    return true;
  }
  LoadedLibrary library;
  // RTLD_NOW resolves every symbol at load time, so missing dependencies fail here rather than at
  // a later call; RTLD_LOCAL keeps the library's symbols from others.
  library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) {
    fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  if (!Resolve(library.handle, "DllCanUnloadNow", &library.can_unload_now) ||
      !Resolve(library.handle, "DllGetClassObject", &library.get_class_object) ||
      !Resolve(library.handle, "DllRegisterServer", &library.register_server) ||
      !Resolve(library.handle, "DllUnregisterServer", &library.unregister_server) ||
      !Resolve(library.handle, "DllInstall", &library.install)) {
    fprintf(stderr, "%s lacks the exports of a server\n", path.c_str());
    // An incomplete library is closed and not cached, so a later call tries again.
    dlclose(library.handle);
    return false;
  }
  libraries_[path] = library;
  *out = library;
  return true;
}

bool ShellHost::CreateObject(const RegistryTree& registry, const ComGuid& clsid,
                             const ComGuid& iid, void** out, bool* load_failed) {
  *out = nullptr;
  std::optional<std::string> path =
      ReadMergedValue(registry, "HKCR\\CLSID\\" + clsid.ToString() + "\\InprocServer32", "");
  // No path or an empty one means no server: false, with load_failed left unset.
  if (!path || path->empty()) return false;
  LoadedLibrary library;
  if (!Load(*path, &library)) {
    *load_failed = true;
    return false;
  }
  ComPtr<IClassFactoryLite> factory;
  // The ComPtr releases the factory when the function returns; the object it made is kept only
  // through `out`.
  if (!Succeeded(library.get_class_object(&clsid, &kIidIClassFactory, factory.Out()))) {
    return false;
  }
  return Succeeded(factory->CreateInstance(nullptr, iid, out));
}

std::vector<HandlerEntry> OverlayHandlers(const RegistryTree& registry) {
  std::vector<HandlerEntry> out;
  // Reads the overlay key straight from the tree, while MenuHandlers goes through the merged view.
  for (const std::string& name : registry.Subkeys(kOverlayKey)) {
    std::optional<std::string> text =
        registry.GetValue(std::string(kOverlayKey) + "\\" + name, "");
    // Values that are missing or do not parse as a class id are skipped.
    std::optional<ComGuid> clsid = text ? ComGuid::Parse(*text) : std::nullopt;
    if (clsid) out.push_back({name, *clsid});
  }
  return out;
}

std::vector<HandlerEntry> MenuHandlers(const RegistryTree& registry,
                                       const std::string& class_key) {
  std::vector<HandlerEntry> out;
  std::string key = "HKCR\\" + class_key + "\\shellex\\ContextMenuHandlers";
  for (const std::string& name : MergedSubkeys(registry, key)) {
    std::optional<std::string> text = ReadMergedValue(registry, key + "\\" + name, "");
    std::optional<ComGuid> clsid = text ? ComGuid::Parse(*text) : std::nullopt;
    if (clsid) out.push_back({name, *clsid});
  }
  return out;
}

std::u16string ShellPathOf(const std::string& argument) {
  // The first letter whose root prefixes the argument wins. With V's root "/r/V": "/r/V/dir/a.txt"
  // becomes "V:\dir\a.txt", and "/r/V" becomes "V:\".
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string root = DriveRootPath(letter);
    // An empty root means the letter has no mount.
    if (root.empty() || !argument.starts_with(root)) continue;
    std::string rest = argument.substr(root.size());
    // Keeps "/r/V2/..." from matching V's root "/r/V".
    if (!rest.empty() && rest[0] != '/') continue;
    std::string shell = std::string(1, letter) + ":\\";
    // Leading slashes after the root are dropped; trailing ones are then trimmed, never below the
    // three characters of "V:\".
    size_t start = rest.find_first_not_of('/');
    if (start != std::string::npos) shell += rest.substr(start);
    while (shell.size() > 3 && shell.back() == '/') shell.pop_back();
    for (char& c : shell) {
      if (c == '/') c = '\\';
    }
    return Utf8ToUtf16(shell);
  }
  // Paths under no drive root are kept unchanged, so "E:\..." passes through.
  return Utf8ToUtf16(argument);
}

}  // namespace vesk::shellext
