#include "internal/base/stripcontrol.hpp"

#include <utf8proc.h>

namespace base {

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool isHiddenFormat(char32_t c) {
  return (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xfeff;
}

namespace {

std::string strip(std::string_view s, bool multiline, bool hidden) {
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
    const bool drop = (isControl(c) && !(multiline && (c == '\n' || c == '\t'))) || (hidden && isHiddenFormat(c));
    if (!drop) out.append(s.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

std::string stripControl(std::string_view s, bool multiline) { return strip(s, multiline, false); }

std::string stripForDisplay(std::string_view s, bool multiline) { return strip(s, multiline, true); }

}  // namespace base
