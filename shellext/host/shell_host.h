// What the file manager does with shell extensions: finds the handlers the
// registry names, loads each one's library (InprocServer32) and makes its
// objects through the library's class factory.
#ifndef VESK_SHELLEXT_HOST_SHELL_HOST_H_
#define VESK_SHELLEXT_HOST_SHELL_HOST_H_

#include <map>
#include <string>
#include <vector>

#include "platform/com_lite.h"
#include "platform/registry_tree.h"
#include "shellext/exports.h"

namespace vesk::shellext {

// A library loaded with dlopen, and its five exports.
struct LoadedLibrary {
  void* handle = nullptr;
  DllCanUnloadNowFn* can_unload_now = nullptr;
  DllGetClassObjectFn* get_class_object = nullptr;
  DllRegisterServerFn* register_server = nullptr;
  DllUnregisterServerFn* unregister_server = nullptr;
  DllInstallFn* install = nullptr;
};

// A registered handler: the registry's name for it and its class.
struct HandlerEntry {
  std::string name;
  platform::ComGuid clsid;
};

class ShellHost {
 public:
  // Libraries stay loaded for the host's life: objects they made may live
  // as long.
  ShellHost() = default;
  ShellHost(const ShellHost&) = delete;
  ShellHost& operator=(const ShellHost&) = delete;

  // Loads `path` (once); false with a line on stderr when it cannot be
  // loaded or lacks an export.
  bool Load(const std::string& path, LoadedLibrary* out);

  // Makes an object of `clsid` through the library the registry names for
  // it, and returns its `iid` interface. False when that library does not
  // load (*load_failed set) or the object cannot be made.
  bool CreateObject(const platform::RegistryTree& registry, const platform::ComGuid& clsid,
                    const platform::ComGuid& iid, void** out, bool* load_failed);

 private:
  std::map<std::string, LoadedLibrary> libraries_;
};

// The overlay handlers, in the registry's order.
std::vector<HandlerEntry> OverlayHandlers(const platform::RegistryTree& registry);
// The context-menu handlers of a class key ("*", "Directory" or "Drive").
std::vector<HandlerEntry> MenuHandlers(const platform::RegistryTree& registry,
                                       const std::string& class_key);

// The shell path of a path given on the command line: under
// $VESK_DRIVE_ROOT/<letter> it becomes "<letter>:\..."; "E:\..." is kept.
std::u16string ShellPathOf(const std::string& argument);

}  // namespace vesk::shellext

#endif  // VESK_SHELLEXT_HOST_SHELL_HOST_H_
