#include "platform/crash_guard.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

#include "platform/crash_dump.h"

namespace vesk::platform {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && readable != nullptr) ? readable : name;
  std::free(readable);
  return result;
}

}  // namespace

void CreateCrashDumpForCurrentException() noexcept {
  try {
    std::string type = "unknown";
    std::string what;
    if (const std::type_info* t = abi::__cxa_current_exception_type(); t != nullptr) {
      type = Demangle(t->name());
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
    }
    CrashContext context;
    context.exception_type = type.c_str();
    context.exception_what = what.empty() ? nullptr : what.c_str();
    CreateCrashDumpFiltered(&context);
  } catch (...) {
    // No memory to describe it: a dump without the description.
    CreateCrashDumpFiltered(nullptr);
  }
}

}  // namespace vesk::platform
