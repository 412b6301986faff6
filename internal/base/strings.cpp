/*
 * trimSpace decodes the text code point by code point with utf8proc, counting a byte that does not
 * decode as one byte of non-space; hasControl scans raw bytes and needs no decoding.
 */
#include "internal/base/strings.hpp"

#include <utf8proc.h>

namespace base {

namespace {

// Go's unicode.IsSpace.
bool isSpace(utf8proc_int32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ' || cp == 0x85) return true;
  // Every ASCII space was matched above, so the category lookup runs only past ASCII.
  if (cp < 0x80) return false;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    const size_t len = n > 0 ? static_cast<size_t>(n) : 1;  // a byte that isn't UTF-8 counts as one
    if (n <= 0 || !isSpace(cp)) {
      if (begin == std::string_view::npos) begin = i;
      end = i + len;
    }
    i += len;
  }
  // Empty or all space: the result is an empty view at the end of s, still pointing into it.
  if (begin == std::string_view::npos) return s.substr(s.size());
  return s.substr(begin, end - begin);
}

bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls are U+0080 to U+009F, which UTF-8 encodes as C2 80 to C2 9F; NEL, for example,
    // is C2 85.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace base
