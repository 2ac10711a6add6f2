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
// keeps its name and place and now carries kSyncNotOnServer. The caller holds
// no tree lock and no node lock.
void KeepChangedFiles(int32_t drive, Mcb* top);

// Before the server's delete of `top` is applied: an item below it whose
// place here the server never confirmed (a move or rename of ours it
// refused, or one of its own not applied for ours) may be elsewhere on the
// server, out of the delete's reach; so may a file the server had that
// holds content not yet sent (a move on the server of a folder it is in may
// not have reached here yet). Each such item moves, with what it holds and
// its identity, to `destination` (held; its nearest ancestor still in the
// tree), and a tree refresh of `group_id` is asked for, which takes it to
// the server's place, or treats it as deleted when the server has it
// nowhere (a changed file then becomes a new file). The number of items
// moved.
int RescueUnconfirmedItems(int32_t drive, int32_t group_id, Mcb* top, Mcb* destination);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_UNSENT_RESCUE_H_
