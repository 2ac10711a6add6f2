// The merge of a received tree into a volume's main container: at mount
// (UpdateLocalDirTreeMain) and for a tree refresh or a pushed tree
// (UpdateLocalDirTreeMain2).
//
// The server wins: names, flags and versions follow the received tree, and
// local items the server does not know go, except items created here and
// not yet sent (kSyncNotOnServer), which are never lost: what a merge finds
// missing is held until the received tree has been walked, so an item moved
// on the server is reclaimed (by GUID) with its content; what is still
// missing then gives up its unsent items to the nearest kept ancestor
// (under a conflict name when the name is taken) before it is deleted.
// An item the received tree has elsewhere is never deleted: when the merge
// cannot put it there (its new folder owes the server a move of ours, or
// the move back fails), it stays where it is and a refresh is asked.
//
// Locks: the caller holds the volume-busy lock (refresh, push). The merge
// takes the main container's tree lock in short pieces and never holds it
// while it waits for a spin lock, the drive or the shell; every node it
// keeps across a release is held (use count) and checked again after.
#ifndef VESK_CLIENT_SYNC_MAIN_TREE_MERGE_H_
#define VESK_CLIENT_SYNC_MAIN_TREE_MERGE_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "client/sync/diff/diff_lists.h"
#include "client/sync/tree/recv_tree.h"
#include "util/result_code.h"

namespace vesk::client {

struct DriveContext;

// Merges in a row that ask for a refresh for an item the server has where
// they cannot put it. After them the item stays where it is until a refresh
// asked for another reason places it: a lasting cause never makes a loop.
inline constexpr uint8_t kUnplacedItemRefreshes = 5;

// Mount: missing items are deleted inside the container; a newer version
// or a new file goes to `changed_list` / `new_list`; renames are made in
// place. *changed tells of a newer version or a creation.
[[nodiscard]] ResultCode UpdateLocalDirTreeMain(DriveContext* context, RecvTree* received,
                                                std::vector<DiffListMaster>* new_list,
                                                std::vector<DiffListMaster>* changed_list,
                                                int* changed);

// Refresh and push: with a holding folder, missing items are moved there
// through the drive and what is not reclaimed is deleted with the folder's
// content; without one they are marked missing and a delete is queued.
// Renames and newer versions are queued. *changed tells of a newer version
// only. A set `stop` ends the merge between two items (nothing more is
// deleted then).
[[nodiscard]] ResultCode UpdateLocalDirTreeMain2(DriveContext* context, RecvTree* received,
                                                 int* changed,
                                                 const std::atomic<bool>* stop = nullptr);

// The name an item moved into the holding folder takes: its GUID as two
// 16-digit hexadecimal numbers.
std::u16string HoldingName(const Guid& guid);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_MAIN_TREE_MERGE_H_
