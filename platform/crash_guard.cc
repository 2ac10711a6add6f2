#include "platform/crash_guard.h"

#include <cxxabi.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VESK_ASAN 1
#endif
#if VESK_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include <cstdint>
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

namespace internal {

void LeaveFaultedRegion(FaultRegion* region) noexcept {
  ThreadFaultRegion() = region->outer;
#if VESK_ASAN
  // The jump left from the signal stack, where ASan cannot clean up the
  // frames it abandoned; from here, below the current frame, it can.
  __asan_handle_no_return();
#endif
}

}  // namespace internal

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
