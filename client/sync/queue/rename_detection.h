// Rename detection: a short-lived record, per volume, of files deleted or
// renamed away, so that the driver's rename handler can see that a file has
// just taken the place of one that disappeared under the same path (the way
// many applications save a document: write a temporary file, delete the
// document, rename the temporary file to the document's name) and let the
// new file keep the old one's identity.
//
// Records live in the volume's veskdiff_set, keyed by a hash of the path,
// for kDiffSetWindowMs (64-bit monotonic milliseconds); a lookup sees only
// records of that window. StartCmdQueue empties the table, after
// QueueUndecidedDeletes has decided the deletions a stop or a crash left
// undecided, but for those whose delete it could not queue: they wait for
// the next start, where no lookup of this run takes them.
//
// The recorders run on driver-request threads; the lookup runs on the
// rename handler's thread, which holds the spin locks it needs on the nodes
// concerned. Plain functions, so that the driver's handlers reach them
// through their table of functions. Lock order: diff_set_lock, then the
// store's QueueLock, then a tree lock.
#ifndef VESK_CLIENT_SYNC_RENAME_DETECTION_H_
#define VESK_CLIENT_SYNC_RENAME_DETECTION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::client {

struct DriveContext;

// Records the deletion of `inode` at the full drive path `path` ("X:\a\b").
// When the server knows the file (neither never-sent sync flag is set: call
// it before the delete marks the inode), the server's delete is decided on
// the process work queue once the window is over: it is queued unless a
// rename has given the file's identity to another file by then; the decision
// drops the record, so a record still there at the next start was left
// undecided by a stop (see QueueUndecidedDeletes).
// kVeskError for a drive without an open queue or a failed insert; callers
// need not look.
[[nodiscard]] ResultCode DiffSetAddDelete(int32_t drive, const core::InodeRecord* inode,
                                          std::u16string_view path);

// At the start of the queue of `context`, before the records are emptied: for
// each deletion record whose delete was not decided yet (the process stopped
// within the window) and whose kept copy in the second container carries a
// server id, the server's delete is queued unless a file of the main tree
// has taken the identity; each decided record is dropped. A record left
// undecided by a stop is never taken by a rename any more. The GUID texts
// (as the records hold them) of those whose delete could not be queued are
// added to *undecided when given: their records are to stay.
[[nodiscard]] ResultCode QueueUndecidedDeletes(DriveContext* context,
                                               std::vector<std::string>* undecided = nullptr);

// The files of `drive` that QueueUndecidedDeletes found deleted here with
// nothing left on the drive to name their server item (no kept copy, and
// not in the main tree: a file deleted while open, removed at its last
// close). Their deletes are the first tree merge's to queue, from the ids
// the server gives; taken once.
std::vector<Guid> TakeDeletedWithoutId(int32_t drive);

// The files of `drive` deleted here whose server delete is not decided yet
// (their deletion records, of this run or left by a stop); none without an
// open queue.
std::vector<Guid> UndecidedDeletions(int32_t drive);

// Whether `diff` is the copy a delete kept of its file in the Diff folder for
// rename detection: it carries the file's GUID and server id, and no master
// GUID.
bool IsKeptDeletedCopy(const core::InodeRecord& diff);

// Records the rename of `inode` from the full drive path `old_path` to the
// name `new_name`.
[[nodiscard]] ResultCode DiffSetAddRename(int32_t drive, const core::InodeRecord* inode,
                                          std::u16string_view old_path,
                                          std::u16string_view new_name);

// Takes the oldest record of `path` within the window and returns the inode
// of the file it names when that file still hangs beside the renamed file
// `renamed` (among the children of its node's parent in container 0) or in
// the second container's Diff folder; none otherwise. A record found is
// consumed even when its file is not.
core::InodeRecord* DiffSetFindDeleted(int32_t drive, const core::InodeRecord* renamed,
                                      std::u16string_view path);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_RENAME_DETECTION_H_
