#pragma once
// Text forms that must come out byte for byte as Go prints them: messages and files written by
// the Go tools are compared with ours, so these follow Go's strconv, fmt and time packages.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Go's url.QueryEscape, as an HTML form encodes a value: unreserved bytes stay, a space becomes
// "+", every other byte "%XX".
std::string queryEscape(std::string_view s);

// Go's strconv.Quote: a double-quoted literal with Go escapes. Printable runes (letters, marks,
// numbers, punctuation, symbols and the ASCII space) stay as UTF-8, other runes become \a..\v,
// \xNN, \uXXXX or \UXXXXXXXX, and each byte of invalid UTF-8 becomes \xNN.
std::string quote(std::string_view s);

// Go's %v of a []string: "[a b c]", "[]" when empty. Items are not quoted.
std::string listString(const std::vector<std::string>& items);

// Go's time.Duration.String: "1h2m3.5s", "1m30s", "250ms", "1.5µs", "999ns", "0s", "-2s".
std::string durationString(std::chrono::nanoseconds d);

// A count and a unit for people: "2 days" (at least 48 hours and whole days), "24 hours",
// "1 minute", "90 seconds". Seconds are cut toward zero: 1.9s gives "1 second".
std::string humanDuration(std::chrono::nanoseconds d);

// A text shortened for a one-line message: every invisible character (isInvisible: the
// controls, the format characters, the line separators, the default-ignorable ones) becomes a space and
// each invalid UTF-8 byte U+FFFD; more than n code points are cut to the first n, followed by
// "...". Process names, device names and other text from outside pass through it.
std::string clip(std::string_view s, std::size_t n);

}  // namespace base
