/*
 * Classifies and scans HTTP header text: a token is a non-empty run of token characters, and a
 * list value is split at commas and compared item by item.
 */
#include "internal/httpx/fields.hpp"

#include <algorithm>
#include <cstring>

#include "internal/base/strings.hpp"

namespace httpx {

bool isTokenChar(char c) {
  // The NUL check is needed because strchr matches the string's own terminator, which would admit
  // '\0'.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasToken(std::string_view value, std::string_view token) {
  for (;;) {
    size_t comma = value.find(',');
    // With no comma left, substr takes the whole rest.
    if (base::EqualFoldASCII(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace httpx
