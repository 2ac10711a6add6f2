#include "client/volume/entry_name.h"

#include "core/dir_records.h"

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

}  // namespace vesk::client
