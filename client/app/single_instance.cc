#include "client/app/single_instance.h"

#include <cstring>

#include "client/app/shell_command_block.h"
#include "platform/debug_log.h"
#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"

namespace vesk::client {

void NotifyRunningInstance(const void* block, size_t length) {
  if (length > kShellCommandMappingSize) return;
  platform::NamedEvent event;
  platform::NamedMutex mutex;
  platform::NamedMapping mapping;
  if (platform::NamedEvent::Open(kShellCommandEventName, &event) != kVeskOk ||
      platform::NamedMutex::Open(kShellCommandMutexName, &mutex) != kVeskOk ||
      platform::NamedMapping::Open(kShellCommandMappingName, kShellCommandMappingSize, &mapping) !=
          kVeskOk) {
    platform::DebugOutput("client", "the running client's command channel is not open");
    return;
  }
  platform::WaitResult taken = mutex.Wait(kNotifyMutexWaitMs);
  if (taken != platform::WaitResult::kSignaled && taken != platform::WaitResult::kAbandoned) {
    platform::DebugOutput("client", "the running client's command channel is busy");
    return;
  }
  std::memcpy(mapping.data(), block, length);
  event.Set();
  mutex.Release();
}

}  // namespace vesk::client
