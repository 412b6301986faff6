#pragma once
// Lexical path handling with the rules of Go's path/filepath on Unix: paths are cleaned without
// touching the file system.

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// Repeated separators, "." and ".." elements resolved; "" becomes ".".
std::string cleanPath(std::string_view p);
// The non-empty elements joined with "/" and cleaned; all empty gives "".
std::string joinPath(std::initializer_list<std::string_view> elems);
// Everything but the last element, cleaned ("." when there is no folder).
std::string dirName(std::string_view p);
// The last element, trailing separators removed ("." for "", "/" for "/").
std::string baseName(std::string_view p);

}  // namespace base
