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
// never has the item renamed over and over.
//
// Runs on the queue processor thread of the drive, holding no spin lock.
#ifndef VESK_CLIENT_SYNC_TAKEN_NAME_H_
#define VESK_CLIENT_SYNC_TAKEN_NAME_H_

#include <cstdint>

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
};

// Decides for the create of main-container inode `inode`, file `guid`.
TakenNameStep OnCreateNameTaken(int32_t drive, uint32_t inode, const Guid& guid);

// The file's create was answered otherwise: its wait is over.
void ForgetTakenName(int32_t drive, const Guid& guid);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_TAKEN_NAME_H_
