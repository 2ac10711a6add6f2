// A create the server refused because the name is taken (status 2), of an
// item the drive still has. It is never dropped: the item would stay on this
// drive alone. The name may still be held by an item this drive has just
// deleted or replaced, whose delete is on its way (queued behind the
// create, or held back while rename detection may still take the identity
// back): then the create waits for it. Otherwise, or once those deletes had
// their time, another item really holds the name: the local item takes a
// conflict copy's name and is created under it. A copy's create refused
// again for its name takes the usual course of a refused create (reported;
// the next close queues it again), so a server that refuses every name
// never has the item renamed over and over. A server item that comes to the
// name before the refusal does (the other device's create reached the server
// first) takes it at once, so that the drives never keep the name for
// different items.
//
// Runs on the queue processor thread of the drive, holding no spin lock.
#ifndef VESK_CLIENT_SYNC_TAKEN_NAME_H_
#define VESK_CLIENT_SYNC_TAKEN_NAME_H_

#include <cstdint>
#include <string_view>

#include "util/vesk_util.h"

namespace vesk::client {

// How long after the first refusal a create waits for deletes: a held
// delete is decided within rename detection's window and a margin.
inline constexpr uint64_t kTakenNameWaitMs = 60000;
// The delay of a create stored again after such a refusal.
inline constexpr uint32_t kTakenNameRetryMs = 2000;

enum class TakenNameStep {
  kGone,     // the item left the drive (or is another file now), or it is a
             // copy refused again: the refusal takes its usual course
  kWait,     // store the create again behind the deletes
  kRenamed,  // the item is a conflict copy now: store the create again
  kCopied,   // as kRenamed, made a copy here because another item holds the
             // name: the drive may not show that item yet (its create came
             // while this client was down, or a merge kept the local item)
};

// Decides for the create of main-container inode `inode`, file `guid`,
// refused for `sent_name` (the name it carried).
TakenNameStep OnCreateNameTaken(int32_t drive, uint32_t inode, const Guid& guid,
                                std::u16string_view sent_name);

// A server item comes to a name (a create or rename from another device)
// that main-container inode `inode` holds here. When that item was made here
// and is still to reach the server (its create queued, or to be queued at
// its close), its create would be refused for the name: the server's item
// keeps the name, as it has on every other drive, and the local item takes
// a conflict copy's name at once and is created under it. True when it
// did; a local-only item, or one the server knows, keeps its name. Takes
// the item's node lock (the rename takes its folder's): the caller holds
// no spin lock.
bool GiveNameToServerItem(int32_t drive, uint32_t inode);

// A rename of file `guid` the server refused because its new name is taken.
// The name may be held by an item this drive has just deleted or replaced
// there, whose delete is still on its way (queued behind the rename: an
// answer that came after the rename was queued, a held delete decided at a
// start). True while such a delete may free the name, within the wait a
// create is given: the rename is then stored again behind it. False
// otherwise: the refusal takes its usual course.
bool RenameWaitsForDeletes(int32_t drive, const Guid& guid);

// The file's create or rename was answered otherwise: its wait is over.
void ForgetTakenName(int32_t drive, const Guid& guid);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_TAKEN_NAME_H_
