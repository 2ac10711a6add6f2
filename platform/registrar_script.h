// The registrar's script language, for the registration scripts a COM
// server carries:
//
//   HKCR
//   {
//     NoRemove CLSID
//     {
//       ForceRemove {GUID} = s 'Name Class'
//       {
//         InprocServer32 = s '%MODULE%'
//         {
//           val ThreadingModel = s 'Apartment'
//         }
//       }
//     }
//   }
//
// A key line is [NoRemove|ForceRemove|Delete] name [= s 'default'] with an
// optional { body } of subkeys and "val name = s 'value'" lines. Names and
// texts are bare words or '...' (a doubled quote inside is one quote);
// %NAME% is replaced from the caller's table, %% is a percent sign. Only
// string values (s) exist here.
//
// Registering creates every key and value; a ForceRemove key is first deleted
// whole, a Delete key is only deleted. Unregistering deletes ForceRemove and
// Delete keys whole, keeps NoRemove keys (looking into them), and deletes
// the values the script names from other keys, and those keys once nothing
// is left in them. The whole script is parsed before anything is applied.
#ifndef VESK_PLATFORM_REGISTRAR_SCRIPT_H_
#define VESK_PLATFORM_REGISTRAR_SCRIPT_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry_tree.h"
#include "util/result_code.h"

namespace vesk::platform {

struct ScriptKey {
  enum class Flag { kNone, kNoRemove, kForceRemove, kDelete };
  Flag flag = Flag::kNone;
  std::string name;
  std::optional<std::string> default_value;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<ScriptKey> children;
};

struct RegistrarScript {
  std::vector<ScriptKey> roots;  // names are root keys (HKCR, HKLM, HKCU)
};

using ScriptReplacements = std::map<std::string, std::string>;

// kVeskBlockInvalid on a syntax error or an unknown replacement.
[[nodiscard]] ResultCode ParseRegistrarScript(std::string_view text,
                                              const ScriptReplacements& replacements,
                                              RegistrarScript* out);

enum class ScriptMode { kRegister, kUnregister };

// Applies the script to `tree`. With `per_user`, keys under HKCR go to
// HKEY_CURRENT_USER\Software\Classes. On failure `tree` may be half changed:
// callers apply to a copy.
[[nodiscard]] ResultCode ApplyRegistrarScript(const RegistrarScript& script, ScriptMode mode,
                                              bool per_user, RegistryTree* tree);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_REGISTRAR_SCRIPT_H_
