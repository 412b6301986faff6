#pragma once
// Text from outside (notes, page addresses, request paths, names) on its way to a file, a
// terminal or a log line.

#include <string>
#include <string_view>

namespace base {

// Whether c is a control character: U+0000 to U+001F and U+007F to U+009F.
bool isControl(char32_t c);

// Whether c is a character that is not seen itself yet changes what a reader sees: a control
// character (C0, DEL, C1), any format character (general category Cf: the bidirectional marks,
// embeddings and isolates, the zero-width characters, the soft hyphen, the invisible operators,
// the tag characters), the line and paragraph separators (Zl, Zp), and every default-ignorable
// code point (the Hangul and other fillers, the variation selectors, the reserved code points
// of those ranges). In a name or a path someone else chose, one can start an escape sequence,
// end a log line, read a name backwards or make two names look the same. Judged by class from
// the Unicode data utf8proc carries, never by a list; this is the one test that every cleaning
// for display, and the JSON writer's escapes, go by.
bool isInvisible(char32_t c);

// The text without its control characters; multiline keeps newline and tab. Each byte that
// isn't UTF-8 becomes U+FFFD, as Go reads it. This is the form stored of outside text.
std::string stripControl(std::string_view s, bool multiline);

// The text for a terminal or the log: every invisible character (isInvisible) goes; multiline
// keeps newline and tab. Each byte that isn't UTF-8 becomes U+FFFD.
std::string stripForDisplay(std::string_view s, bool multiline);

}  // namespace base
