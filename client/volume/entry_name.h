// The check every name passes where it enters a container's namespace.
#ifndef VESK_CLIENT_VOLUME_ENTRY_NAME_H_
#define VESK_CLIENT_VOLUME_ENTRY_NAME_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk::client {

// The longest name the storage kernel stores in a directory entry.
size_t MaxEntryNameUnits();

// True for a name an item may carry: 1 to MaxEntryNameUnits() units, not
// "." or "..", and without '\', '/', ':' or NUL. Any other name could
// address another item, break a path or be cut when stored.
bool IsValidEntryName(std::u16string_view name);

// The directory entry record that names `inode` `name`: its header (record
// length just covering the name, the file or directory type), then the
// name. `name` holds at most MaxEntryNameUnits() units.
std::vector<uint8_t> DirEntryBytes(uint32_t inode, bool directory, std::u16string_view name);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_ENTRY_NAME_H_
