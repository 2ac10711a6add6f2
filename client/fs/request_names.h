// Names and directory entries as the namespace handlers read and write
// them: a UTF-16 name read out of a request (its byte length checked
// against the request), and entries added to a main-container directory.
#ifndef VESK_CLIENT_FS_REQUEST_NAMES_H_
#define VESK_CLIENT_FS_REQUEST_NAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/fs/fsd_records.h"
#include "core/records.h"
#include "util/result_code.h"

namespace vesk::client {

// Longest name, in bytes, that a create or rename takes (128 units).
inline constexpr uint32_t kMaxRequestNameBytes = 256;

// The name of `length_bytes` bytes at `offset`. False (and an empty name)
// for an odd length; a name that reaches past the request throws
// FsdBadInput.
bool ReadRequestName(const FsdRequestView& request, size_t offset, uint32_t length_bytes,
                     std::u16string* name);

// Adds the entry `name` -> `inode` (type 2 for a directory, else 1) to the
// main-container directory `directory`.
[[nodiscard]] ResultCode AddMainDirEntry(int32_t drive, uint32_t directory, uint32_t inode,
                                         bool is_directory, std::u16string_view name);

// Writes the fields of an entry copy into a reply at `offset`: inode,
// record length, name length, type and the name (at most 512 bytes).
void PutEntryCopy(const FsdReplyView& reply, size_t offset, const core::DirEntryHeader* copy);

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_REQUEST_NAMES_H_
