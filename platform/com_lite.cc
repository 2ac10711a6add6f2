/*
 * Converts GUIDs between their braced 38-character text and the four numeric fields. Parse checks
 * the length and punctuation first, then reads each hex group. ToString prints the upper-case
 * braced form.
 */
#include "platform/com_lite.h"

#include <cstdio>

namespace vesk::platform {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ReadHex(std::string_view text, size_t at, int digits, uint32_t* out) {
  uint32_t value = 0;
  for (int i = 0; i < digits; ++i) {
    // Parse's length check of 38 keeps at + digits inside text for every group it reads.
    int digit = HexDigit(text[at + i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  *out = value;
  return true;
}

}  // namespace

std::optional<ComGuid> ComGuid::Parse(std::string_view text) {
  if (text.size() != 38 || text[0] != '{' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-' || text[37] != '}') {
    return std::nullopt;
  }
  ComGuid g;
  uint32_t part = 0;
  if (!ReadHex(text, 1, 8, &g.data1)) return std::nullopt;
  if (!ReadHex(text, 10, 4, &part)) return std::nullopt;
  g.data2 = static_cast<uint16_t>(part);
  if (!ReadHex(text, 15, 4, &part)) return std::nullopt;
  g.data3 = static_cast<uint16_t>(part);
  for (int i = 0; i < 8; ++i) {
    // data4's first two bytes come from the group at 20 and the other six from the group at 25. So
    // i = 2 reads at 25 and i = 7 reads at 35.
    size_t at = i < 2 ? 20 + 2 * i : 25 + 2 * (i - 2);
    if (!ReadHex(text, at, 2, &part)) return std::nullopt;
    g.data4[i] = static_cast<uint8_t>(part);
  }
  return g;
}

std::string ComGuid::ToString() const {
  // 38 characters plus the terminator that snprintf writes.
  char text[39];
  snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2,
           data3, data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
  return text;
}

}  // namespace vesk::platform
