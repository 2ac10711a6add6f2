// Keep-awake: whether the machine may sleep while the client has work that
// must not be cut off (a mounted drive). The state words keep the values of
// the Windows execution-state flags.
//
// The POSIX stand-in has no power manager to talk to: it keeps the state and
// logs each change. Tests install a recorder
// (platform/testing/keep_awake_recorder.h).
#ifndef VESK_PLATFORM_KEEP_AWAKE_H_
#define VESK_PLATFORM_KEEP_AWAKE_H_

#include <cstdint>

namespace vesk::platform {

// The state lasts until the next call (without it, the call is a one-off).
inline constexpr uint32_t kExecutionContinuous = 0x80000000;
// The system must not sleep.
inline constexpr uint32_t kExecutionSystemRequired = 0x00000001;

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual void SetExecutionState(uint32_t flags) = 0;
};

// The keep-awake in force: the platform's own unless another was installed.
// SetKeepAwake(nullptr) restores it; the caller keeps ownership and restores
// before destroying its object.
KeepAwake& GetKeepAwake();
void SetKeepAwake(KeepAwake* keep_awake);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_KEEP_AWAKE_H_
