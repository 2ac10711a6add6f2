// The library's module object: its lock count, its path, and the lock that
// makes the overlay queries of all handler objects of this process one at a
// time. Made when the library is loaded (the library constructor stands for
// the entry point a loader calls) and alive until it is unloaded.
#ifndef VESK_SHELLEXT_MODULE_H_
#define VESK_SHELLEXT_MODULE_H_

#include <mutex>
#include <string>

#include "platform/com_lite.h"

namespace vesk::shellext {

class CVeskSlExModule {
 public:
  static CVeskSlExModule& Get();

  platform::ComModule& com() { return com_; }
  std::mutex& overlay_lock() { return overlay_lock_; }
  // The library's full path; empty when the loader cannot tell it.
  const std::string& path() const { return path_; }

 private:
  CVeskSlExModule();

  platform::ComModule com_;
  std::mutex overlay_lock_;
  std::string path_;
};

// Locks the module for the life of an object.
class ModuleLock {
 public:
  ModuleLock() { CVeskSlExModule::Get().com().Lock(); }
  ~ModuleLock() { CVeskSlExModule::Get().com().Unlock(); }
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;
};

}  // namespace vesk::shellext

#endif  // VESK_SHELLEXT_MODULE_H_
