/*
 * Converts names between the kernel's UTF-8 and the UTF-16 of drive requests, applying the
 * volume's rules in the order the header lists its errors.
 */
#include "driver/drive_names.h"

#include <utf8.h>

#include <cerrno>
#include <iterator>

namespace vesk::driver {
namespace {

bool IsRefusedUnit(char16_t unit) {
  if (unit < 0x20 || unit == 0x7F) return true;
  switch (unit) {
    case u'\\':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|':
    case u'/':
      return true;
    default:
      return false;
  }
}

}  // namespace

int DriveNameFromUtf8(std::string_view utf8, std::u16string* out) {
  // Cleared first, so every refusal leaves *out empty.
  out->clear();
  if (utf8.empty() || utf8 == "." || utf8 == "..") return EINVAL;
  // Validity is checked before converting, which lets the unchecked conversion below assume
  // well-formed input; an encoded surrogate fails here.
  if (!utf8::is_valid(utf8.begin(), utf8.end())) return EILSEQ;
  std::u16string name;
  utf8::unchecked::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(name));
  if (name.size() > kMaxNameUnits) return ENAMETOOLONG;
  for (char16_t unit : name) {
    if (IsRefusedUnit(unit)) return EINVAL;
  }
  *out = std::move(name);
  return 0;
}

bool DriveNameToUtf8(std::u16string_view utf16, std::string* out) {
  out->clear();
  try {
    utf8::utf16to8(utf16.begin(), utf16.end(), std::back_inserter(*out));
  } catch (const utf8::exception&) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace vesk::driver
