#include "internal/base/stripcontrol.hpp"

#include <utf8proc.h>

namespace base {

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool isInvisible(char32_t c) {
  if (isControl(c)) return true;
  if (c > 0x10ffff) return false;
  const auto cp = static_cast<utf8proc_int32_t>(c);
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    case UTF8PROC_CATEGORY_CN:
      // utf8proc marks only assigned code points as default-ignorable; the standard sets these
      // reserved ones aside as default-ignorable too, so that a later version's characters in
      // them stay unseen by a reader that doesn't know them yet.
      return c == 0x2065 || (c >= 0xfff0 && c <= 0xfff8) || (c >= 0xe0000 && c <= 0xe0fff);
    default:
      return utf8proc_get_property(cp)->ignorable;
  }
}

namespace {

std::string strip(std::string_view s, bool multiline, bool (*drops)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    const auto c = static_cast<char32_t>(cp);
    if (!drops(c) || (multiline && (c == '\n' || c == '\t'))) out.append(s.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

std::string stripControl(std::string_view s, bool multiline) { return strip(s, multiline, isControl); }

std::string stripForDisplay(std::string_view s, bool multiline) { return strip(s, multiline, isInvisible); }

}  // namespace base
