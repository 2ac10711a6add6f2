// The library's five exports, as a host calls them after dlopen.
#ifndef VESK_SHELLEXT_EXPORTS_H_
#define VESK_SHELLEXT_EXPORTS_H_

#include <cstdint>

#include "platform/com_lite.h"

extern "C" {
using DllCanUnloadNowFn = vesk::platform::HRESULT();
using DllGetClassObjectFn = vesk::platform::HRESULT(const vesk::platform::ComGuid* clsid,
                                                    const vesk::platform::ComGuid* iid,
                                                    void** out);
using DllRegisterServerFn = vesk::platform::HRESULT();
using DllUnregisterServerFn = vesk::platform::HRESULT();
// `command_line`: a NUL-terminated UTF-16 text, or null.
using DllInstallFn = vesk::platform::HRESULT(int32_t install, const char16_t* command_line);
}

#endif  // VESK_SHELLEXT_EXPORTS_H_
