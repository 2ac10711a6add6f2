// Hex text to bytes and back, for the hand-encoded wire fixtures of the
// proto tests.
#ifndef VESK_PROTO_WIRE_TEST_UTIL_H_
#define VESK_PROTO_WIRE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk {

// "0a 02 08 00" -> the four bytes; spaces are ignored.
inline std::string HexToBytes(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int value = nibble(c);
    if (value < 0) {
      ADD_FAILURE() << "bad hex digit '" << c << "' in fixture";
      return bytes;
    }
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | value));
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits in fixture";
  return bytes;
}

// The bytes as lower-case hex pairs separated by spaces, for readable diffs.
inline std::string BytesToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    if (!hex.empty()) hex.push_back(' ');
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

}  // namespace vesk

#endif  // VESK_PROTO_WIRE_TEST_UTIL_H_
