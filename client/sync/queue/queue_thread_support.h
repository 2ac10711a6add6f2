// What the two command threads of a volume share: sleeps that end early when
// the queue stops, and the reading of the server's reply.
#ifndef VESK_CLIENT_SYNC_QUEUE_THREAD_SUPPORT_H_
#define VESK_CLIENT_SYNC_QUEUE_THREAD_SUPPORT_H_

#include <cstdint>
#include <string>

#include "client/sync/queue/cmd_queue.h"

namespace vesk::client {

// A command that could not be delivered, or that got a network error, is
// tried again after this long.
inline constexpr uint32_t kQueueRetryMs = 2000;
// Sleeps are cut into slices of at most this long; the stop flag is read
// between slices, so a stop ends a sleep within one slice.
inline constexpr uint32_t kQueueSleepSliceMs = 100;

// True once the volume's queue is stopping.
bool QueueStopping(const CmdQueueState& queue);

// Sleeps `ms` on the injectable clock, unless the queue stops first.
// Returns false when it ended because of the stop.
bool SleepUnlessStopped(const CmdQueueState& queue, uint32_t ms);

// How a reply reads.
enum class QueueReply {
  kAnswer,        // a status the command's owner acts on
  kNetworkError,  // keep the command and send it again later
};

// Reads `reply` to the command of code `request_code`. A reply that does not
// parse, has no head or no status, has a status the schema does not list, or
// carries a code that is neither the request's nor CMD_Status reads as a
// network error, like status VESK2_NET_ERROR itself: nothing in it can be
// trusted as the server's verdict. *status receives the status of an answer.
QueueReply ReadQueueReply(const std::string& reply, int32_t request_code, int32_t* status);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_QUEUE_THREAD_SUPPORT_H_
