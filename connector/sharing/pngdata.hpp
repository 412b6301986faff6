#pragma once
// The zlib streams a PNG carries, each held to the size its header gives it. A decoder stops
// reading the image data at the image's last row, and one that doesn't play animations never
// reads an APNG's frames at all, so whatever a stream holds beyond its image goes unseen there:
// a screenshot of a few pixels could carry gigabytes of zeros, in its image data or in a frame,
// for the next reader that inflates the whole stream or plays the frames.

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

// Checks every zlib stream of png, whose header says image, walking its chunks in file order up
// to IEND:
//   - the data of its IDAT chunks, joined, is one stream that inflates to exactly
//     imageDataSize(image) and ends with the last byte of that data; an IDAT chunk after the
//     stream's end may be empty, nothing more;
//   - each APNG frame after the image (an fcTL chunk, then fdAT chunks whose data after their
//     sequence number is joined) is one stream that inflates to exactly the size of the frame
//     its fcTL gives, with the image's bit depth, colour type and interlacing; the frame lies
//     within the image, and an fcTL before the IDAT chunks describes the image itself;
//   - the compressed text and profile chunks (zTXt, iCCP, and iTXt with its compression flag
//     set) each hold one stream that ends in the chunk and inflates to at most textLimit bytes.
// No stream is inflated beyond one byte more than it may hold, into a buffer of fixed size,
// whatever it holds; CRCs and the chunks' other fields are left to the decoder. The errors say
// what is wrong, for tests: "not a PNG"; "a chunk runs past the end of the file"; for the image
// data, "the image data isn't a zlib stream", "the image data inflates to more than the image",
// "the image data goes on after its stream ends", "the image data stream doesn't end", "the
// image data ends before the image does"; the same of "a frame's data" and "the frame"; "a
// frame header is broken", "a frame lies outside the image", "a frame's data comes before the
// image's", "a frame has no data"; "a compressed chunk isn't a zlib stream", "a compressed
// chunk inflates to more than <textLimit> bytes", "a compressed chunk's stream doesn't end".
base::Status checkImageData(std::string_view png, const pngLayout& image, uint64_t textLimit);

}  // namespace connector
