// Keeping what exists only here when the server no longer has the item it
// is in (a tree merge found it missing, or another device deleted it):
// items created here and not yet sent, and files whose changes the server
// never got, which first become new files of their own. Such items move out
// to a folder that stays, and their queued creates, which take the parent
// the item has when they are sent, carry them to the server there.
#ifndef VESK_CLIENT_SYNC_UNSENT_RESCUE_H_
#define VESK_CLIENT_SYNC_UNSENT_RESCUE_H_

#include <cstdint>
#include <string_view>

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

// Moves `item` (held) into `destination` (held), or its nearest ancestor
// still in the tree, under `name`, or a conflict name when that is taken.
// The caller holds no tree lock.
void MoveUnsentItem(int32_t drive, Mcb* item, Mcb* destination, std::u16string_view name);

// Every file at or below `top` (held) that the server had and that holds
// content not yet sent becomes a new file of its own (KeepAsNewFile): it
// keeps its name and place and now carries kSyncUnsentItem. The caller holds
// no tree lock and no node lock.
void KeepChangedFiles(int32_t drive, Mcb* top);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_UNSENT_RESCUE_H_
