/*
 * Reads UTF-16 names out of driver requests, adds entries to main-container directories, and
 * copies entry fields into replies for the namespace handlers. ReadRequestName checks the name's
 * bytes through the request view before it sizes the string. AddMainDirEntry builds the entry's
 * bytes and hands them to the core's add-entry call. PutEntryCopy writes an entry's fields at
 * fixed offsets from `offset`.
 */
#include "client/fs/request_names.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "client/volume/drive_index.h"
#include "client/volume/entry_name.h"
#include "core/vesk_core.h"

namespace vesk::client {

bool ReadRequestName(const FsdRequestView& request, size_t offset, uint32_t length_bytes,
                     std::u16string* name) {
  name->clear();
  if (length_bytes % 2 != 0) return false;
  // The length comes from the request: it is checked against the request's
  // bytes before it sizes anything.
  const uint8_t* bytes = request.Bytes(offset, length_bytes);
  // A length of 10 bytes gives a 5-unit name, copied byte for byte from the request.
  name->resize(length_bytes / 2);
  std::memcpy(name->data(), bytes, length_bytes);
  return true;
}

[[nodiscard]] ResultCode AddMainDirEntry(int32_t drive, uint32_t directory, uint32_t inode,
                                         bool is_directory, std::u16string_view name) {
  // An entry's name length is one byte.
  if (name.empty() || name.size() > 255) return kVeskError;
  const std::vector<uint8_t> bytes = DirEntryBytes(inode, is_directory, name);
  return veskAddDiretoryEntry(static_cast<uint32_t>(drive), kMainContainer, directory,
                              reinterpret_cast<const core::DirEntryHeader*>(bytes.data()));
}

void PutEntryCopy(const FsdReplyView& reply, size_t offset, const core::DirEntryHeader* copy) {
  const core::DirEntryHeader header = *copy;
  reply.Put<uint32_t>(offset, header.inode);
  reply.Put<uint16_t>(offset + 4, header.record_length);
  reply.Put<uint8_t>(offset + 6, header.name_length);
  reply.Put<uint8_t>(offset + 7, header.type);
  // Each name unit is two bytes, so a name_length of 7 copies 14 bytes, read from just past the
  // header.
  const size_t name_bytes = std::min<size_t>(2u * header.name_length, 512);
  reply.PutBytes(offset + 8, reinterpret_cast<const uint8_t*>(copy) + sizeof header, name_bytes);
}

}  // namespace vesk::client
