// The wiring of the driver-request handlers' hook table (client/fs/fs_hooks.h)
// to the parts of the client that answer its calls.
#ifndef VESK_CLIENT_APP_FS_HOOKS_WIRING_H_
#define VESK_CLIENT_APP_FS_HOOKS_WIRING_H_

#include "client/fs/fs_hooks.h"

namespace vesk::client {

// The table with every call that exists today plugged in: the reports go to
// the GUI program and the shell, rename detection to the volume's command
// queue, the server lock to the server, the diff work (the deleted copy's
// build included) to the diff code; the download is the transfers'
// read-triggered one.
FsHooks DefaultFsHooks();

// Plugs in the calls into the sync engine alone (the command queue, the
// diff chain and the renewed identity of a file that gave its own away),
// leaving the reports, the server lock and the diff work as they are.
void PlugSyncCalls(FsHooks* hooks);

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_FS_HOOKS_WIRING_H_
