/*
 * Registers or unregisters the library's classes in a registry file: every registration script is
 * parsed first, with the module path filled in, and only when all of them parse are they applied
 * inside one update of the file. Registering applies the scripts in their listed order;
 * unregistering applies script 0 last.
 */
#include "shellext/registration.h"

#include <vector>

#include "platform/debug_log.h"
#include "platform/registrar_script.h"
#include "platform/registry_file.h"
#include "shellext/registration_scripts.h"

namespace vesk::shellext {

using namespace platform;

HRESULT UpdateRegistration(RegistrationMode mode, bool per_user, const std::string& module_path,
                           const std::string& registry_path) {
  // Either path empty refuses the call before any script is parsed or any file is touched.
  if (module_path.empty() || registry_path.empty()) return SELFREG_E_CLASS;
  ScriptReplacements replacements = ScriptReplacementsFor(module_path);
  std::vector<NamedScript> named = RegistrationScripts();
  std::vector<RegistrarScript> scripts(named.size());
  for (size_t i = 0; i < named.size(); ++i) {
    if (ParseRegistrarScript(named[i].text, replacements, &scripts[i]) != kVeskOk) {
      DebugOutput("VeskSlEx", "registration script %d does not parse", named[i].number);
      // A parse failure in script 0 is reported as a type-library error, in any other script as a
      // class error.
      return named[i].number == 0 ? SELFREG_E_TYPELIB : SELFREG_E_CLASS;
    }
  }
  RegistryFile file(registry_path);
  ResultCode rc = file.Update([&](RegistryTree& tree) {
    if (mode == RegistrationMode::kRegister) {
      // The AppID first, then the classes and the type library.
      for (const RegistrarScript& script : scripts) {
        ResultCode applied = ApplyRegistrarScript(script, ScriptMode::kRegister, per_user, &tree);
        if (applied != kVeskOk) return applied;
      }
      return kVeskOk;
    }
    // The classes and the type library first, the AppID last.
    for (size_t i = 1; i <= scripts.size(); ++i) {
      // The index runs from 1 to the count and wraps modulo it, so with three scripts the order is
      // 1, 2, 0.
      const RegistrarScript& script = scripts[i % scripts.size()];
      ResultCode applied = ApplyRegistrarScript(script, ScriptMode::kUnregister, per_user, &tree);
      if (applied != kVeskOk) return applied;
    }
    return kVeskOk;
  });
  // Every failure from the update, whichever script caused it, is reported as SELFREG_E_CLASS.
  return rc == kVeskOk ? S_OK : SELFREG_E_CLASS;
}

}  // namespace vesk::shellext
