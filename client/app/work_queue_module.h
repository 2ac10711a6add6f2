// The delayed work queue as a start-up module.
#ifndef VESK_CLIENT_APP_WORK_QUEUE_MODULE_H_
#define VESK_CLIENT_APP_WORK_QUEUE_MODULE_H_

#include "client/app/client_module.h"

namespace vesk::client {

class WorkQueueModule : public ClientModule {
 public:
  const char* name() const override { return "work queue"; }
  // InitDelayedWorkQueue, then StartDelayedWorkQueue.
  bool Start() override;
  // StopDelayedWorkQueue: waits for the running handler, frees the rest.
  void Stop() override;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_WORK_QUEUE_MODULE_H_
