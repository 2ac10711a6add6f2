/*
 * Reads and writes the words of the simulated server's control lines. ControlWords splits a line,
 * grouping double-quoted stretches into words. PathParts splits a path and decodes its hex:
 * components. QuotedName picks the plainest of three forms (bare, quoted or hex:), each of which
 * ControlWords and PathParts read back.
 */
#include "sim/server/control_words.h"

#include <charconv>
#include <string_view>

namespace vesk::sim {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Two digits per byte, in either case: "2f" gives '/'. An odd length or any non-hex character
// gives nothing; an empty input gives an empty string.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(value));
  }
  return out;
}

bool NeedsHex(const std::string& name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  // A name that itself begins with "hex:" is written in hex too; otherwise PathParts would decode
  // it as hex.
  return name.find('/') != std::string::npos || name.rfind("hex:", 0) == 0;
}

}  // namespace

std::optional<std::vector<std::string>> ControlWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) break;
    std::string word;
    bool quoted = false;
    // Quotes may open and close anywhere in a word and are dropped: ab"c d"e gives the single word
    // "abc de". A backslash outside quotes, or before any other character, is kept as it is.
    for (; i < line.size() && (quoted || !IsBlank(line[i])); ++i) {
      if (line[i] == '"') {
        quoted = !quoted;
      } else if (quoted && line[i] == '\\' && i + 1 < line.size() &&
                 (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word.push_back(line[++i]);
      } else {
        word.push_back(line[i]);
      }
    }
    // A word that was only "" is kept as an empty word.
    if (quoted) return std::nullopt;
    words.push_back(std::move(word));
  }
  return words;
}

std::optional<std::vector<std::string>> PathParts(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The `<=` makes a trailing '/' yield an empty last component. So "a/" is refused, as are "/a"
  // and the empty path.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    // For example, "docs/hex:2f78" gives "docs" and "/x". A bare "hex:" decodes to an empty string
    // and is refused as empty.
    if (part.rfind("hex:", 0) == 0) {
      std::optional<std::string> bytes = FromHex(std::string_view(part).substr(4));
      if (!bytes) return std::nullopt;
      part = *bytes;
    }
    if (part.empty()) return std::nullopt;
    parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string QuotedName(const std::string& name) {
  if (NeedsHex(name)) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "hex:";
    for (const char c : name) {
      // Lowercase digits, high nibble first: "a/b" becomes "hex:612f62".
      out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
    }
    return out;
  }
  if (name.find_first_of(" \t\r\"\\") == std::string::npos) return name;
  std::string out = "\"";
  for (const char c : name) {
    // Inside quotes, only quotes and backslashes are escaped, matching what ControlWords
    // unescapes.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace vesk::sim
