// Registration of the library's classes, AppID and type library in the
// registry stand-in, as one transaction: every script is parsed first and
// applied to a copy of the registry, so a failure changes nothing.
#ifndef VESK_SHELLEXT_REGISTRATION_H_
#define VESK_SHELLEXT_REGISTRATION_H_

#include <string>

#include "platform/com_lite.h"

namespace vesk::shellext {

enum class RegistrationMode { kRegister, kUnregister };

// Registers (or unregisters) the library at `module_path`, per user or for
// the machine, in the registry file at `registry_path`.
platform::HRESULT UpdateRegistration(RegistrationMode mode, bool per_user,
                                     const std::string& module_path,
                                     const std::string& registry_path);

}  // namespace vesk::shellext

#endif  // VESK_SHELLEXT_REGISTRATION_H_
