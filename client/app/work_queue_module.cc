/*
 * Wraps the delayed work queue as a client module: Start initialises then starts it; Stop stops
 * it.
 */
#include "client/app/work_queue_module.h"

#include "client/sync/work/delayed_work_queue.h"

namespace vesk::client {

bool WorkQueueModule::Start() {
  InitDelayedWorkQueue();
  return StartDelayedWorkQueue();
}

void WorkQueueModule::Stop() { StopDelayedWorkQueue(); }

}  // namespace vesk::client
