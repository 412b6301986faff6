#pragma once
// The size an image says it has, read from its header alone: an icon's answer is judged by its
// width and height, and its pixels are never decoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connector/core/libspng.hpp"
#include "internal/base/error.hpp"

namespace connector {

// How much of an image is looked at; a header lies well inside it.
inline constexpr size_t maxImageHead = 1 << 20;

struct imageSize {
  std::string format;  // "png", "jpeg" or "gif"
  uint32_t width = 0;
  uint32_t height = 0;
};

// The format and size of a PNG (its IHDR chunk, through libspng from png), a JPEG (its first
// SOFn segment, found by walking the segment lengths) or a GIF (its logical screen), from at
// most the first maxImageHead bytes of data; none for anything else or a header cut short. The
// library's error when data has a PNG's signature and libspng can't be loaded: a PNG that
// couldn't be read is never passed off as a format that isn't measured. JPEGs and GIFs are read
// without it.
base::Result<std::optional<imageSize>> imageHead(std::string_view data, const spngSource& png = spng);

}  // namespace connector
