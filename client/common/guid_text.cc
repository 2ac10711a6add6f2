/*
 * Converts GUIDs between their dashed text, their 32-digit text and their binary form. Every text
 * input goes through Digits, which accepts only exactly 36 characters with dashes at 8, 13, 18 and
 * 23, or exactly 32 hexadecimal digits, and yields the bare digits. The text-to-text converters
 * rebuild or return those digits and keep the letters' case. Formatting from binary always writes
 * lower case. UuidToStr32 formats the dashed form and then strips it again through Digits.
 */
#include "client/common/guid_text.h"

#include <cstdio>
#include <cstring>

namespace vesk::client {
namespace {

constexpr size_t kDashedLength = 36;
constexpr size_t kPlainLength = 32;
// Where the dashed form has its dashes.
constexpr size_t kDashes[] = {8, 13, 18, 23};

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Callers pass only characters Digits has already accepted, so anything that is neither a
  // decimal digit nor lower case here is 'A' to 'F'.
  return c - 'A' + 10;
}

bool IsDashPosition(size_t i) {
  for (size_t dash : kDashes) {
    if (i == dash) return true;
  }
  return false;
}

// The 32 digits of `text` when it is a well-formed GUID text in either form.
std::optional<std::string> Digits(std::string_view text) {
  std::string digits;
  digits.reserve(kPlainLength);
  // The length alone picks the form, so any other length, such as 31, 33 or 35 characters, is
  // refused before any index is read.
  if (text.size() == kDashedLength) {
    for (size_t i = 0; i < kDashedLength; ++i) {
      if (IsDashPosition(i)) {
        // A dash position must hold exactly '-', and every other position must hold a hexadecimal
        // digit; an embedded NUL fails either test.
        if (text[i] != '-') return std::nullopt;
      } else if (IsHexDigit(text[i])) {
        digits.push_back(text[i]);
      } else {
        return std::nullopt;
      }
    }
    return digits;
  }
  if (text.size() == kPlainLength) {
    for (char c : text) {
      if (!IsHexDigit(c)) return std::nullopt;
    }
    // The plain form is returned unchanged, so its case is kept.
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> UuidStr32To36(std::string_view text) {
  std::optional<std::string> digits = Digits(text);
  if (!digits) return std::nullopt;
  std::string dashed;
  dashed.reserve(kDashedLength);
  for (size_t i = 0; i < kPlainLength; ++i) {
    // A dash goes in before digits 8, 12, 16 and 20. Each earlier dash shifts the text by one, so
    // digit 12 lands at position 13, matching kDashes.
    if (i == 8 || i == 12 || i == 16 || i == 20) dashed.push_back('-');
    dashed.push_back((*digits)[i]);
  }
  return dashed;
}

std::optional<std::string> UuidStr36To32(std::string_view text) { return Digits(text); }

std::string UuidToStr36(const Guid& guid) {
  char text[kDashedLength + 1];
  // %08x, %04x and %02x pad every field to its full width, so the text is always exactly 36
  // lower-case characters plus the NUL that the 37-byte buffer holds.
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return std::string(text, kDashedLength);
}

Guid GuidOf(const uint8_t (&bytes)[16]) {
  Guid guid;
  std::memcpy(&guid, bytes, sizeof(guid));
  return guid;
}

// UuidToStr36 always yields a well-formed dashed text, so Digits accepts it and the optional
// always holds a value.
std::string UuidToStr32(const Guid& guid) { return *UuidStr36To32(UuidToStr36(guid)); }

bool UuidFromStr(std::string_view text, Guid* guid) {
  std::optional<std::string> digits = Digits(text);
  // On a refused text, *guid is left as it was.
  if (!digits) return false;
  auto value = [&](size_t first, size_t count) {
    uint32_t v = 0;
    // Each digit adds four bits, most significant first; for example, digits 8 to 11 "4455" give
    // 0x4455.
    for (size_t i = first; i < first + count; ++i) v = (v << 4) | HexValue((*digits)[i]);
    return v;
  };
  Guid parsed;
  parsed.Data1 = value(0, 8);
  parsed.Data2 = static_cast<uint16_t>(value(8, 4));
  parsed.Data3 = static_cast<uint16_t>(value(12, 4));
  // Byte i comes from digits 16+2i and 17+2i, so Data4[0] is the pair right after the third group.
  for (size_t i = 0; i < 8; ++i) parsed.Data4[i] = static_cast<uint8_t>(value(16 + 2 * i, 2));
  *guid = parsed;
  return true;
}

uint64_t UuidToInt64Pair(const Guid& guid, uint64_t* first, uint64_t* second) {
  // Widening to 64 bits before shifting keeps Data1's top bit from being lost or sign-extended.
  // The three fields do not overlap, so the sum equals an OR.
  uint64_t high = (uint64_t{guid.Data1} << 32) + (uint64_t{guid.Data2} << 16) + guid.Data3;
  uint64_t low = 0;
  // Going from byte 7 down to byte 0 leaves Data4[0] in the lowest byte; bytes 88 to FF give
  // 0xFFEEDDCCBBAA9988.
  for (int i = 7; i >= 0; --i) low = (low << 8) | guid.Data4[i];
  if (first != nullptr) *first = high;
  if (second != nullptr) *second = low;
  return high;
}

}  // namespace vesk::client
