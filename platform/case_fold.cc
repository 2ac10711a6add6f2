/*
 * Builds both name comparisons on FoldCase, one unit at a time. Equality and ordering therefore
 * agree on which names match: compare returns zero exactly when equal returns true.
 */
#include "platform/case_fold.h"

#include <algorithm>

namespace vesk::platform {

bool NamesEqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

int CompareNamesIgnoringCase(std::u16string_view a, std::u16string_view b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const char16_t x = FoldCase(a[i]);
    const char16_t y = FoldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // The folded common prefixes match, so length decides and the shorter name sorts first: "ab"
  // comes before "ABC".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace vesk::platform
