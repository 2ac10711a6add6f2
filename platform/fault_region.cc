#include "platform/fault_region.h"

namespace vesk::platform {
namespace {

// Constant-initialised: the first use on a thread allocates nothing later
// in a signal handler.
thread_local FaultRegion* t_region = nullptr;
thread_local uint64_t t_contained = 0;

}  // namespace

FaultRegion*& ThreadFaultRegion() noexcept { return t_region; }

uint64_t& ThreadContainedFaults() noexcept { return t_contained; }

}  // namespace vesk::platform
