// The conflict copy: the server refused a local change because its version
// of the file moved on, or a received delta does not fit the local base
// copy. The local file takes a time-stamped name and a new identity and
// keeps its content, which goes to the server as a new file (its create and
// a first full diff are queued); an entry with the former name takes over
// the server's identity and fills from the server.
#ifndef VESK_CLIENT_SYNC_CONFLICT_COPY_H_
#define VESK_CLIENT_SYNC_CONFLICT_COPY_H_

#include <cstdint>

#include "core/records.h"
#include "util/result_code.h"

namespace vesk::client {

// For diff inode `diff_inode` (container 1) of drive `drive`, whose master
// the server holds at `server_version`. Nothing happens when the diff inode
// no longer belongs to its master (a collision already handled). Locks: the
// master's node while its identity changes (the rename takes the folder's),
// the folder's while the new entry is made; none while the server is asked
// for the new entry's diff list.
[[nodiscard]] ResultCode ProcessCollision(int32_t drive, uint32_t diff_inode,
                                          int32_t server_version);

// Whether file `file` (main container, known to the server) holds content
// the server has not got: written and not closed yet, closed with no diff
// built yet, or a diff of its chain still to upload.
bool HasUnsentContent(int32_t drive, const core::InodeRecord& file);

// For a file whose server item went while it held content not yet sent: the
// file keeps its name and content and takes a new identity, which goes to
// the server as a new file (its create and a first full diff are queued).
// Takes the file's node lock. *kept tells whether it did; a file with
// nothing unsent is left as it is. kVeskError when the file is gone.
[[nodiscard]] ResultCode KeepAsNewFile(int32_t drive, uint32_t inode, bool* kept);

// For a file that gave its identity to a file that took its place (the
// document renamed to a backup while a new file is saved under its name):
// it keeps its name and content and takes a new identity, which goes to the
// server as a new file. Takes the file's node lock. Nothing when the inode
// no longer carries `guid` (deleted, or its number reused).
[[nodiscard]] ResultCode RenewIdentity(int32_t drive, uint32_t inode, const uint8_t (&guid)[16]);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_CONFLICT_COPY_H_
