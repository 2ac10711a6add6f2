// Keeping the items created here and not yet sent when the folder they are
// in goes because the server no longer has it (a tree merge found it
// missing, or another device deleted it). Such items exist nowhere else:
// they move out to a folder that stays, and their queued creates, which take
// the parent the item has when they are sent, carry them to the server there.
#ifndef VESK_CLIENT_SYNC_UNSENT_RESCUE_H_
#define VESK_CLIENT_SYNC_UNSENT_RESCUE_H_

#include <cstdint>

#include "client/volume/mcb.h"

namespace vesk::client {

// Sync-flag bit of an item created here whose create the server has not
// accepted yet.
inline constexpr uint32_t kSyncUnsentItem = 0x1;

// Moves every unsent item below `top` (the topmost of each branch: an
// unsent folder goes whole) of the main container into `destination`, or
// its nearest ancestor still in the tree (the root when none is), under its
// own name or a conflict name when that is taken. The caller holds `top` and
// `destination` and no tree lock; the tree lock is taken in short pieces.
void RescueUnsentItems(int32_t drive, Mcb* top, Mcb* destination);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_UNSENT_RESCUE_H_
