/*
 * Checks item names against the storage kernel's limits and builds the raw directory entry record
 * that stores a name.
 */
#include "client/volume/entry_name.h"

#include <cstring>

#include "core/dir_records.h"
#include "core/records.h"

namespace vesk::client {

size_t MaxEntryNameUnits() { return core::kMaxNameUnits; }

bool IsValidEntryName(std::u16string_view name) {
  if (name.empty() || name.size() > MaxEntryNameUnits()) return false;
  if (name == u"." || name == u"..") return false;
  for (char16_t unit : name) {
    if (unit == u'\\' || unit == u'/' || unit == u':' || unit == u'\0') return false;
  }
  return true;
}

std::vector<uint8_t> DirEntryBytes(uint32_t inode, bool directory, std::u16string_view name) {
  const uint32_t bytes = core::RecordBytesFor(static_cast<uint32_t>(name.size()));
  std::vector<uint8_t> record(bytes);
  // The name length is narrowed to one byte, so callers must keep `name` within
  // MaxEntryNameUnits(), as the header requires.
  const core::DirEntryHeader h{inode, static_cast<uint16_t>(bytes),
                               static_cast<uint8_t>(name.size()),
                               directory ? core::kDirEntryTypeDirectory : core::kDirEntryTypeFile};
  std::memcpy(record.data(), &h, sizeof(h));
  // The name follows the header as raw UTF-16 units. The vector starts zeroed, so any bytes past
  // the name up to the record length stay zero.
  std::memcpy(record.data() + sizeof(h), name.data(), name.size() * sizeof(char16_t));
  return record;
}

}  // namespace vesk::client
