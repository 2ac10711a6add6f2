// Command-line switches "-name[:value]" and "/name[:value]".
//
// The caller's name buffer holds 16 units and the value buffer 250, each with
// its terminator. A switch whose name or value does not fit answers 0 and
// writes nothing, so a long argument can never overrun either buffer.

#include <cstring>

#include "util/vesk_util.h"

namespace {

constexpr size_t kNameRoom = 16;
constexpr size_t kValueRoom = 250;

template <typename Char>
size_t Length(const Char* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

template <typename Char>
int ParseSwitch(int argc, Char** argv, int index, Char* name, Char* value) {
  if (argv == nullptr || name == nullptr || index < 0 || index >= argc) return 0;
  const Char* argument = argv[index];
  if (argument == nullptr || (argument[0] != '-' && argument[0] != '/')) return 0;
  const Char* text = argument + 1;
  const size_t text_length = Length(text);
  size_t name_length = 0;
  while (name_length < text_length && text[name_length] != ':') ++name_length;
  const bool has_value = name_length < text_length;
  const size_t value_length = has_value ? text_length - name_length - 1 : 0;
  if (name_length >= kNameRoom) return 0;
  if (has_value && (value == nullptr || value_length >= kValueRoom)) return 0;
  std::memcpy(name, text, name_length * sizeof(Char));
  name[name_length] = 0;
  if (has_value) {
    std::memcpy(value, text + name_length + 1, value_length * sizeof(Char));
    value[value_length] = 0;
  }
  return 1;
}

}  // namespace

extern "C" {

VESK_UTIL_API int ProcessParamsW(int argc, char16_t** argv, int index, char16_t* name,
                                 char16_t* value) {
  return ParseSwitch(argc, argv, index, name, value);
}

VESK_UTIL_API int ProcessParamsA(int argc, char** argv, int index, char* name, char* value) {
  return ParseSwitch(argc, argv, index, name, value);
}

}  // extern "C"
