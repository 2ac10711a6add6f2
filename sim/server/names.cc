/*
 * Checks and normalizes text that clients send. Item names are checked by bytes, UTF-8 validity
 * and UTF-16 length, GUIDs are reduced to 32 lower-case hex digits, and plain names are limited to
 * an ASCII set; the functions share no state.
 */
#include "sim/server/names.h"

#include <utf8.h>

namespace vesk::sim {

bool IsAcceptableName(std::string_view utf8) {
  if (utf8.empty() || utf8 == "." || utf8 == "..") return false;
  // The view is built with an explicit length of 4 so the NUL byte is part of the set; a plain
  // literal would end at the NUL.
  if (utf8.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  if (!utf8::is_valid(utf8.begin(), utf8.end())) return false;
  size_t units = 0;
  for (auto it = utf8.begin(); it != utf8.end();) {
    // A code point above 0xFFFF takes a surrogate pair in UTF-16, so it counts 2. For example, 126
    // such characters reach the 252 limit, while 252 ASCII letters also pass.
    units += utf8::next(it, utf8.end()) > 0xFFFF ? 2 : 1;
  }
  return units <= kMaxNameUnits;
}

std::optional<std::string> NormalizeUuid(std::string_view text) {
  std::string out;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // A dash must stand at 8, 13, 18 and 23 and nowhere else, which leaves exactly 32 characters
      // for the digit check below.
      if (dash_place != (text[i] == '-')) return std::nullopt;
      if (!dash_place) out.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    out = std::string(text);
  } else {
    return std::nullopt;
  }
  for (char& c : out) {
    // Upper-case hex is lowered before the test, so "ABCDEF" passes as "abcdef", while 'G' or 'g'
    // rejects the whole text.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

bool IsPlainName(std::string_view name) {
  // The 64 limit is in bytes, which here equals characters because only ASCII passes the loop.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vesk::sim
