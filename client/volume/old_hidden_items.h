// Files an earlier version of the driver hid while they were deleted open,
// under a prefix that is an ordinary name now (a server item may carry it).
// What such a version left hidden, because the volume went before the last
// close, is told from a server item by its marks: never sent and no server
// id. It moves to the driver's hidden name of now, so that the driver
// deletes it at the next listing of its folder as it does its own.
#ifndef VESK_CLIENT_VOLUME_OLD_HIDDEN_ITEMS_H_
#define VESK_CLIENT_VOLUME_OLD_HIDDEN_ITEMS_H_

#include <cstdint>

namespace vesk::client {

// For the main container of a mounted drive, before it serves requests.
// The number of items moved.
int MoveOldHiddenItems(int32_t drive);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_OLD_HIDDEN_ITEMS_H_
