// Results that nothing can act on but that must not vanish: a best-effort
// step (an unmount on the way out of a failed mount, a defragmentation, a
// handler's answer) whose failure is logged.
#ifndef VESK_CLIENT_COMMON_RESULT_LOG_H_
#define VESK_CLIENT_COMMON_RESULT_LOG_H_

#include "platform/debug_log.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::client {

// The code's text with its number: a person reading the log should not need
// the table.
inline void LogIfFailed(ResultCode rc, const char* step) {
  if (rc != kVeskOk) {
    platform::DebugOutput("client", "%s failed: %s (0x%08X)", step, VeskResultText(rc), rc);
  }
}

}  // namespace vesk::client

#endif  // VESK_CLIENT_COMMON_RESULT_LOG_H_
