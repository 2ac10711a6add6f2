// The guarded regions of a thread (platform/crash_guard.h), kept in one small
// shared library: the client and VeskCore each link the platform layer in
// with its symbols hidden, yet a region armed inside a VeskCore export must
// be the one the process's single signal handler jumps to.
#ifndef VESK_PLATFORM_FAULT_REGION_H_
#define VESK_PLATFORM_FAULT_REGION_H_

#include <setjmp.h>

#include <cstdint>

#define VESK_FAULT_REGION_API __attribute__((visibility("default")))

namespace vesk::platform {

// A guarded region's jump point; regions nest, innermost first.
struct FaultRegion {
  sigjmp_buf jump;
  FaultRegion* outer = nullptr;
};

// This thread's innermost region, null outside every region. Read and
// written by the same thread's signal handler.
VESK_FAULT_REGION_API FaultRegion*& ThreadFaultRegion() noexcept;
// How many faults the regions of this thread caught.
VESK_FAULT_REGION_API uint64_t& ThreadContainedFaults() noexcept;

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_FAULT_REGION_H_
