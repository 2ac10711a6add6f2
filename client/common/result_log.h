// Results that nothing can act on but that must not vanish: a best-effort
// step (an unmount on the way out of a failed mount, a defragmentation, a
// handler's answer) whose failure is logged.
#ifndef VESK_CLIENT_COMMON_RESULT_LOG_H_
#define VESK_CLIENT_COMMON_RESULT_LOG_H_

#include "platform/debug_log.h"
#include "util/result_code.h"

namespace vesk::client {

inline void LogIfFailed(ResultCode rc, const char* step) {
  if (rc != kVeskOk) platform::DebugOutput("client", "%s failed: 0x%08X", step, rc);
}

}  // namespace vesk::client

#endif  // VESK_CLIENT_COMMON_RESULT_LOG_H_
