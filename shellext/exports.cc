// The five exports. Each runs inside a host: no exception may leave it, it
// never ends the process and writes nothing to stdout.
#include "shellext/exports.h"

#include <new>
#include <string>

#include "platform/registry_file.h"
#include "platform/text.h"
#include "shellext/class_factory.h"
#include "shellext/class_ids.h"
#include "shellext/ctx_menu_ext.h"
#include "shellext/module.h"
#include "shellext/overlay_icon.h"
#include "shellext/registration.h"

using namespace vesk::platform;
using vesk::shellext::CVeskSlExModule;

namespace {

// Pairs a class id with the creation function its class factory calls.
struct ObjectMapEntry {
  ComGuid clsid;
  vesk::shellext::CreateFunction create;
};

using vesk::shellext::CVeskOverlayIcon;
using vesk::shellext::kOverlayClasses;
// The context-menu class plus seven overlay classes, each Create<N> bound to the Nth
// kOverlayClasses entry; DllGetClassObject scans this in order.
const ObjectMapEntry kObjectMap[] = {
    {vesk::shellext::kClsidVeskCtxMenuExt, &vesk::shellext::CVeskCtxMenuExt::Create},
    {kOverlayClasses[0].clsid, &CVeskOverlayIcon::Create<0>},
    {kOverlayClasses[1].clsid, &CVeskOverlayIcon::Create<1>},
    {kOverlayClasses[2].clsid, &CVeskOverlayIcon::Create<2>},
    {kOverlayClasses[3].clsid, &CVeskOverlayIcon::Create<3>},
    {kOverlayClasses[4].clsid, &CVeskOverlayIcon::Create<4>},
    {kOverlayClasses[5].clsid, &CVeskOverlayIcon::Create<5>},
    {kOverlayClasses[6].clsid, &CVeskOverlayIcon::Create<6>},
};

// Registers or unregisters with this module's own path and the registry file's path.
HRESULT Register(vesk::shellext::RegistrationMode mode, bool per_user) {
  return vesk::shellext::UpdateRegistration(mode, per_user, CVeskSlExModule::Get().path(),
                                            RegistryFilePath());
}

// True only for "user" in any mix of ASCII case: "USER" passes, while " user", "users" and null
// fail.
bool IsUser(const char16_t* command_line) {
  if (command_line == nullptr) return false;
  std::u16string_view text(command_line);
  constexpr std::u16string_view kUser = u"user";
  if (text.size() != kUser.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kUser[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" {

// On an exception S_FALSE keeps the library loaded.
__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() try {
  return CVeskSlExModule::Get().com().CanUnloadNow();
} catch (...) {
  return S_FALSE;
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const ComGuid* clsid,
                                                                 const ComGuid* iid,
                                                                 void** out) try {
  // A null `out` is refused before anything is written; otherwise *out is nulled first, so it is
  // null on every failure path.
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (clsid == nullptr || iid == nullptr) return E_INVALIDARG;
  // The first entry whose class id matches makes the factory for the requested interface.
  for (const ObjectMapEntry& entry : kObjectMap) {
    if (entry.clsid == *clsid) return vesk::shellext::ClassFactory::Make(entry.create, *iid, out);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
} catch (...) {
  return E_FAIL;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() try {
  return Register(vesk::shellext::RegistrationMode::kRegister, false);
} catch (...) {
  return E_FAIL;
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() try {
  return Register(vesk::shellext::RegistrationMode::kUnregister, false);
} catch (...) {
  return E_FAIL;
}

__attribute__((visibility("default"))) HRESULT DllInstall(int32_t install,
                                                          const char16_t* command_line) try {
  bool per_user = IsUser(command_line);
  // install 0 unregisters; any other value registers.
  if (install == 0) return Register(vesk::shellext::RegistrationMode::kUnregister, per_user);
  HRESULT hr = Register(vesk::shellext::RegistrationMode::kRegister, per_user);
  // A failed registration is undone; the undo's result is discarded so the caller gets the
  // original error.
  if (!Succeeded(hr)) {
    (void)Register(vesk::shellext::RegistrationMode::kUnregister, per_user);
  }
  return hr;
} catch (...) {
  return E_FAIL;
}

}  // extern "C"
