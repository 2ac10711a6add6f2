// Directory entries answered from the tree instead of the container: the
// listing and the search by name that the create, rename, find-entry and
// listing handlers use.
#ifndef VESK_CLIENT_VOLUME_MCB_DIR_ENTRY_H_
#define VESK_CLIENT_VOLUME_MCB_DIR_ENTRY_H_

#include <cstdint>
#include <string_view>

#include "core/records.h"
#include "util/result_code.h"

namespace vesk::client {

// Size of an entry copy: header and up to 256 name units, zero-filled.
inline constexpr size_t kMcbDirEntryCopyBytes = 520;

// Reads one entry of directory `directory` from its tree node.
//   Listing (name_length 0): position *cursor; 0 gives ".", 1 "..", 2 and
//   up the children in chain order, passing over detached ones, names that
//   begin with ':' and records with kSyncHiddenA or kSyncHiddenB.
//   Search (name_length > 0): "." and ".." by position as above; any other
//   name from position 2 (cursor 0) or *cursor on, compared under the one
//   case fold.
// A copy found: *cursor := its position + 1, kVeskOk. None left: kVeskOk and
// *copy none. kVeskError for a directory that cannot be loaded, is not a
// directory or has no node. The copy is a malloc block of
// kMcbDirEntryCopyBytes that the caller frees with free(). A listing that
// goes on from where the last one stopped resumes in constant time.
[[nodiscard]] ResultCode ReadMcbDirEntry(int32_t drive, int32_t container, uint32_t directory,
                                         uint32_t* cursor, const char16_t* name,
                                         uint32_t name_length, core::DirEntryHeader** copy);

// The search by name of ReadMcbDirEntry from cursor 0, in constant time
// through the directory's name index: "." and ".." and any visible child.
// The same answers, except that a name of 0 units is a miss.
[[nodiscard]] ResultCode FindMcbDirEntry(int32_t drive, int32_t container, uint32_t directory,
                                         std::u16string_view name, core::DirEntryHeader** copy);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_MCB_DIR_ENTRY_H_
