// Inputs kept as they arrive, as starting points of the fuzz targets. A test
// run switches it on with VESK_CAPTURE_SEEDS naming a folder: the first few
// inputs of each kind a process meets are written there, each one file in
// its target's input format, <folder>/<target>/<kind>-<pid>-<n>. Off (the
// default), a call costs one load of a flag. Inputs larger than a seed
// should be are left out.
#ifndef VESK_PLATFORM_SEED_CAPTURE_H_
#define VESK_PLATFORM_SEED_CAPTURE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::platform {

// True when VESK_CAPTURE_SEEDS was set at the first call.
bool SeedCaptureOn();

// Keeps `prefix` followed by `bytes` as an input of `target` ("gui_message",
// say) of kind `kind` (a message code, say), unless enough of that kind are
// kept already. Failures to write are ignored: capturing never changes what
// the caller does.
void CaptureSeed(std::string_view target, std::string_view kind, std::string_view prefix,
                 const void* bytes, size_t length);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_SEED_CAPTURE_H_
