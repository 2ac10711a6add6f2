// The registration scripts the library carries, in the registrar's script
// language (platform/registrar_script.h), and the replacements they use.
#ifndef VESK_SHELLEXT_REGISTRATION_SCRIPTS_H_
#define VESK_SHELLEXT_REGISTRATION_SCRIPTS_H_

#include <string>
#include <vector>

#include "platform/registrar_script.h"

namespace vesk::shellext {

struct NamedScript {
  int number;        // the script's resource number; 0 for the type library's
  std::string text;  // with %MODULE% and, for 101, %APPID%
};

// Script 101 (AppID), 102 (menu class), 105 to 111 (overlay classes), then
// the type library's, in the order they are registered.
std::vector<NamedScript> RegistrationScripts();

// The replacements for a library at `module_path`.
platform::ScriptReplacements ScriptReplacementsFor(const std::string& module_path);

}  // namespace vesk::shellext

#endif  // VESK_SHELLEXT_REGISTRATION_SCRIPTS_H_
