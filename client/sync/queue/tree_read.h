// The server ids our own creates were given while a refresh of a drive read
// the tree. The server built its answer before them, so the answer lacks
// those items without their being gone from the server: the merge must not
// take them for deleted there.
#ifndef VESK_CLIENT_SYNC_TREE_READ_H_
#define VESK_CLIENT_SYNC_TREE_READ_H_

#include <cstdint>

namespace vesk::client {

// BeginTreeRead opens a new list for `drive` (before the tree request),
// EndTreeRead drops it (after the merge); NoteOwnCreateAnswered adds an id
// while a list is open. Any thread.
void BeginTreeRead(int32_t drive);
void EndTreeRead(int32_t drive);
void NoteOwnCreateAnswered(int32_t drive, uint64_t file_id);
bool AnsweredDuringTreeRead(int32_t drive, uint64_t file_id);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_TREE_READ_H_
