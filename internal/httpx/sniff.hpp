#pragma once
// What a body is when its answer doesn't say: the standard content-sniffing algorithm (the
// WHATWG MIME Sniffing rules as Go's http.DetectContentType applies them), and the media type
// of a Content-Type value.

#include <cstddef>
#include <string>
#include <string_view>

namespace httpx {

// How much of a body the sniffing looks at.
inline constexpr size_t sniffLength = 512;

// The content type of data judged from at most its first 512 bytes: "text/html;
// charset=utf-8", "image/png", "text/plain; charset=utf-8", ..., and "application/octet-stream"
// when nothing fits.
std::string sniffContentType(std::string_view data);

// The type and subtype of a Content-Type value, lower-cased ("text/html" of "Text/HTML;
// charset=x"); parameters are ignored even when malformed. Empty when the value holds no valid
// type (a token, optionally followed by "/" and a token).
std::string parseMediaType(std::string_view value);

}  // namespace httpx
