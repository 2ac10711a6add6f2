/*
 * Converts between UTF-8 and UTF-16, using the utf8 library to validate and encode; bad input is
 * replaced by U+FFFD rather than rejected.
 */
#include "platform/text.h"

#include <utf8.h>

#include <cstdint>
#include <iterator>

namespace vesk::platform {
namespace {
constexpr char32_t kReplacement = 0xFFFD;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // One UTF-8 byte never yields more than one UTF-16 unit, so this reserve covers any valid input.
  out.reserve(utf8.size());
  if (utf8::is_valid(utf8.begin(), utf8.end())) {
    utf8::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(out));
    return out;
  }
  std::string repaired;
  repaired.reserve(utf8.size() + 8);
  utf8::replace_invalid(utf8.begin(), utf8.end(), std::back_inserter(repaired), kReplacement);
  utf8::utf8to16(repaired.begin(), repaired.end(), std::back_inserter(out));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() * 3);
  auto sink = std::back_inserter(out);
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
        // Joins a high and low surrogate: D83D followed by DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
        ++i;
      } else {
        cp = kReplacement;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    sink = utf8::append(static_cast<uint32_t>(cp), sink);
  }
  return out;
}

}  // namespace vesk::platform
