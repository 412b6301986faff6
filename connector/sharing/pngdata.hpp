#pragma once
// A PNG's image data, the one zlib stream its IDAT chunks carry, held to the size its header
// gives the image. A decoder stops reading at the image's last row, so whatever the stream holds
// beyond it goes unseen there: a screenshot of a few pixels could carry gigabytes of zeros for
// the next reader that inflates the whole stream.

#include <cstdint>
#include <string_view>

#include "internal/base/error.hpp"

namespace connector {

// What of a PNG's header sizes its image data.
struct pngLayout {
  uint32_t width = 0, height = 0;
  uint8_t bitDepth = 0;
  uint8_t colorType = 0;    // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
  bool interlaced = false;  // Adam7
};

// The bytes the image data inflates to: each scanline of each pass with its filter byte. 0 for a
// colour type PNG doesn't define.
uint64_t imageDataSize(const pngLayout& l);

// Checks that the data of png's IDAT chunks, joined in file order up to IEND, is one zlib stream
// that inflates to exactly size bytes and ends with the last byte of that data; an IDAT chunk
// after the stream's end may be empty, nothing more. At most size + 1 bytes are inflated, into a
// buffer of fixed size, whatever the stream holds; CRCs and the other chunks are left to the
// decoder. The errors say what is wrong, for tests: "not a PNG"; "a chunk runs past the end of
// the file"; "the image data isn't a zlib stream"; "the image data inflates to more than the
// image"; "the image data goes on after its stream ends"; "the image data stream doesn't end";
// "the image data ends before the image does".
base::Status checkImageData(std::string_view png, uint64_t size);

}  // namespace connector
