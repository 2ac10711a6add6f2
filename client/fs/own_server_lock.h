// This client's server lock of a file as the driver's requests use it: the
// access check counts one use of it for each open, and for each delete, of a
// file whose lock this client holds; the close of the open, or the delete
// itself (which has no close), gives that use back.
#ifndef VESK_CLIENT_FS_OWN_SERVER_LOCK_H_
#define VESK_CLIENT_FS_OWN_SERVER_LOCK_H_

#include "client/fs/fsd_call.h"
#include "client/volume/mcb.h"
#include "core/records.h"

namespace vesk::client {

// One use fewer of this client's server lock of `record` (its tree node
// `node`), never below none; nothing when this client does not hold it.
// When no use is left and `release_when_unused`, the lock's release is
// queued (it is sent later unless the file is opened again).
void ReleaseOwnServerLock(const FsdCall& call, const core::InodeRecord* record, Mcb* node,
                          bool release_when_unused);

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_OWN_SERVER_LOCK_H_
