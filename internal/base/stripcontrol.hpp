#pragma once
// Text from outside (notes, page addresses, request paths) on its way to a file or a log line.

#include <string>
#include <string_view>

namespace base {

// Whether c is a control character: U+0000 to U+001F and U+007F to U+009F.
bool isControl(char32_t c);

// Whether c is a formatting character that changes how the text around it reads without being
// seen itself: the bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to
// U+2069) and the zero-width ones (U+200B to U+200F, U+FEFF). In a name someone else chose, one
// can make the name read backwards, or two different names look the same.
bool isHiddenFormat(char32_t c);

// The text without its control characters; multiline keeps newline and tab. Each byte that
// isn't UTF-8 becomes U+FFFD, as Go reads it. This is the form stored of outside text.
std::string stripControl(std::string_view s, bool multiline);

// stripControl for text others chose on its way to a terminal or the log: the hidden formatting
// characters go as well.
std::string stripForDisplay(std::string_view s, bool multiline);

}  // namespace base
