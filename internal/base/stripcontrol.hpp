#pragma once
// Text from outside (notes, page addresses, request paths) on its way to a file or a log line.

#include <string>
#include <string_view>

namespace base {

// The text without its control characters (U+0000 to U+001F and U+007F to U+009F); multiline
// keeps newline and tab. Each byte that isn't UTF-8 becomes U+FFFD, as Go reads it.
std::string stripControl(std::string_view s, bool multiline);

}  // namespace base
