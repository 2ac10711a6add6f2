/*
 * Wakes the running client by posting a command block through its shell command channel, logging
 * separately when the channel is not open and when posting fails otherwise.
 */
#include "client/app/single_instance.h"

#include "platform/debug_log.h"
#include "platform/shell_channel_posts.h"

namespace vesk::client {

void NotifyRunningInstance(const void* block, size_t length) {
  ResultCode rc = platform::PostShellCommand(block, length, kNotifyMutexWaitMs);
  if (rc == kVeskItemNotExisted) {
    platform::DebugOutput("client", "the running client's command channel is not open");
  } else if (rc != kVeskOk) {
    platform::DebugOutput("client", "the running client's command channel is busy (0x%08x)", rc);
  }
}

}  // namespace vesk::client
