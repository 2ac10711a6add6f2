// Puts the remote-change builders, the settings commands and the lock and
// access owners into the dispatcher's and the command threads' tables.
#ifndef VESK_CLIENT_SYNC_REMOTE_WIRING_H_
#define VESK_CLIENT_SYNC_REMOTE_WIRING_H_

#include "client/channel/gui_handlers.h"
#include "client/sync/queue/queue_hooks.h"

namespace vesk::client {

void AddRemoteGuiHandlers(GuiHandlers* handlers);
void AddRemoteQueueHooks(QueueHooks* hooks);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_REMOTE_WIRING_H_
