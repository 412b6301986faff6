#include "internal/base/stripcontrol.hpp"

#include <utf8proc.h>

namespace base {

std::string stripControl(std::string_view s, bool multiline) {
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
    const bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
    if (!control || (multiline && (cp == '\n' || cp == '\t'))) out.append(s.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace base
