#include "shellext/module.h"

#include <dlfcn.h>

#include "platform/debug_log.h"

namespace vesk::shellext {
namespace {

std::string LibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LibraryPath), &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  char resolved[4096];
  if (realpath(info.dli_fname, resolved) == nullptr) return info.dli_fname;
  return resolved;
}

// Runs when the library is loaded, where a Windows loader would call the
// library's entry point: the debugger line, then the module object (and
// with it the overlay handlers' lock). Nothing here may end the process or
// throw: a host has loaded us.
__attribute__((constructor)) void OnLibraryLoad() {
  platform::DebugOutput("VeskSlEx", "DllMain() IN");
  try {
    CVeskSlExModule::Get();
  } catch (...) {
    platform::DebugOutput("VeskSlEx", "module set-up failed");
  }
}

}  // namespace

CVeskSlExModule& CVeskSlExModule::Get() {
  static CVeskSlExModule module;
  return module;
}

CVeskSlExModule::CVeskSlExModule() : path_(LibraryPath()) {}

}  // namespace vesk::shellext
