// The one case fold of names on the drive. Two names are the same name when
// they have the same length and every UTF-16 unit folds to the same unit.
//
// The fold maps 'A' to 'Z' onto 'a' to 'z' and leaves every other unit as it
// is: "Readme.TXT" and "README.txt" are one name, "Ä" and "ä" are two. This
// is the comparison the stored directories were written under (the kernel
// never refused a name that differs from another only outside ASCII), so a
// wider fold would make one of two such stored names unreachable. The
// storage kernel's directory search and the client's in-memory trees both
// compare through these functions.
#ifndef VESK_PLATFORM_CASE_FOLD_H_
#define VESK_PLATFORM_CASE_FOLD_H_

#include <cstddef>
#include <string_view>

namespace vesk::platform {

// The folded form of one UTF-16 unit.
constexpr char16_t FoldCase(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
}

// True when `a` and `b` are the same name under FoldCase.
bool NamesEqualIgnoringCase(std::u16string_view a, std::u16string_view b);

// Orders names by their folded units (then by length), for sorted indexes:
// negative, zero or positive like memcmp. Zero exactly when
// NamesEqualIgnoringCase.
int CompareNamesIgnoringCase(std::u16string_view a, std::u16string_view b);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_CASE_FOLD_H_
