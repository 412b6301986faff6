#pragma once
// Small text helpers.

#include <string_view>

namespace base {

// Equality that ignores the letter case of ASCII letters only (logins, tags).
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The text without the white space around it, as Go's strings.TrimSpace: ASCII space, \t, \n,
// \v, \f, \r and the Unicode spaces (U+0085, U+00A0, U+2028, ...). A byte that isn't UTF-8 is
// never space. The result points into s.
std::string_view trimSpace(std::string_view s);

// Whether the text holds a control character: U+0000 to U+001F, U+007F, or a C1 control
// (U+0080 to U+009F, two bytes in UTF-8: C2 80 to C2 9F).
bool hasControl(std::string_view s);

}  // namespace base
