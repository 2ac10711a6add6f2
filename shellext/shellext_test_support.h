// Loading the shell extension library in a test, as a host does.
#ifndef VESK_SHELLEXT_SHELLEXT_TEST_SUPPORT_H_
#define VESK_SHELLEXT_SHELLEXT_TEST_SUPPORT_H_

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/com_lite.h"
#include "platform/process.h"
#include "shellext/exports.h"

namespace vesk::shellext::testing {

// The library next to the test program, loaded once for the process (a
// host never unloads it while its objects live).
struct Library {
  std::string path;
  void* handle = nullptr;
  DllCanUnloadNowFn* can_unload_now = nullptr;
  DllGetClassObjectFn* get_class_object = nullptr;
  DllRegisterServerFn* register_server = nullptr;
  DllUnregisterServerFn* unregister_server = nullptr;
  DllInstallFn* install = nullptr;

  static const Library& Get() {
    static Library library = Load();
    return library;
  }

  // An object of `clsid` through its factory, or null.
  template <class T>
  platform::ComPtr<T> Create(const platform::ComGuid& clsid, const platform::ComGuid& iid) const {
    platform::ComPtr<platform::IClassFactoryLite> factory;
    platform::ComPtr<T> object;
    if (get_class_object(&clsid, &platform::kIidIClassFactory, factory.Out()) == platform::S_OK) {
      EXPECT_EQ(factory->CreateInstance(nullptr, iid, object.Out()), platform::S_OK);
    }
    return object;
  }

 private:
  static Library Load() {
    Library library;
    std::string folder;
    if (platform::OwnProgramFolder(&folder) != kVeskOk) return library;
    library.path = folder + "/libVeskSlEx.so";
    library.handle = dlopen(library.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle == nullptr) return library;
    library.can_unload_now =
        reinterpret_cast<DllCanUnloadNowFn*>(dlsym(library.handle, "DllCanUnloadNow"));
    library.get_class_object =
        reinterpret_cast<DllGetClassObjectFn*>(dlsym(library.handle, "DllGetClassObject"));
    library.register_server =
        reinterpret_cast<DllRegisterServerFn*>(dlsym(library.handle, "DllRegisterServer"));
    library.unregister_server =
        reinterpret_cast<DllUnregisterServerFn*>(dlsym(library.handle, "DllUnregisterServer"));
    library.install = reinterpret_cast<DllInstallFn*>(dlsym(library.handle, "DllInstall"));
    return library;
  }
};

}  // namespace vesk::shellext::testing

#endif  // VESK_SHELLEXT_SHELLEXT_TEST_SUPPORT_H_
