#include "client/sync/queue/queue_thread_support.h"

#include <algorithm>
#include <atomic>

#include "platform/clock.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {

bool QueueStopping(const CmdQueueState& queue) {
  return queue.queue_stop.load(std::memory_order_acquire) != 0;
}

bool SleepUnlessStopped(const CmdQueueState& queue, uint32_t ms) {
  platform::Clock& clock = platform::GetClock();
  while (ms > 0) {
    if (QueueStopping(queue)) return false;
    uint32_t slice = std::min(ms, kQueueSleepSliceMs);
    clock.SleepMs(slice);
    ms -= slice;
  }
  return !QueueStopping(queue);
}

QueueReply ReadQueueReply(const std::string& reply, int32_t request_code, int32_t* status) {
  *status = VESK2_NET_ERROR;
  VeskRetStatus answer;
  if (ParseMessage(reply.data(), reply.size(), &answer) != kVeskOk)
    return QueueReply::kNetworkError;
  if (!answer.has_cmdhead() || !answer.cmdhead().has_cmdtype()) return QueueReply::kNetworkError;
  int32_t code = answer.cmdhead().cmdtype();
  if (code != request_code && code != CMD_Status) return QueueReply::kNetworkError;
  // An enum value the schema does not list is kept as an unknown field, so
  // has_status() is false for it as for a missing one.
  if (!answer.has_status() || !answer.status().has_status()) return QueueReply::kNetworkError;
  *status = answer.status().status();
  return *status == VESK2_NET_ERROR ? QueueReply::kNetworkError : QueueReply::kAnswer;
}

}  // namespace vesk::client
