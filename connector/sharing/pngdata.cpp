#include "connector/sharing/pngdata.hpp"

#include <zlib.h>

#include <algorithm>
#include <memory>

namespace connector {

namespace {

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
// Where the inflated bytes go, to be counted and dropped.
constexpr size_t kSink = 64 * 1024;

uint32_t be32(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

unsigned channels(uint8_t colorType) {
  switch (colorType) {
    case 0:
    case 3:
      return 1;
    case 4:
      return 2;
    case 2:
      return 3;
    case 6:
      return 4;
    default:
      return 0;
  }
}

uint64_t scanlines(uint64_t width, uint64_t height, uint64_t bitsPerPixel) {
  if (width == 0 || height == 0) return 0;
  return height * (1 + (width * bitsPerPixel + 7) / 8);
}

}  // namespace

uint64_t imageDataSize(const pngLayout& l) {
  const uint64_t bits = uint64_t{channels(l.colorType)} * l.bitDepth;
  if (!l.interlaced) return scanlines(l.width, l.height, bits);
  // The seven passes: first column and row, then the steps between columns and rows.
  static constexpr uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  uint64_t total = 0;
  for (const auto& [x0, y0, dx, dy] : passes) {
    const uint64_t w = l.width > x0 ? (l.width - x0 + dx - 1) / dx : 0;
    const uint64_t h = l.height > y0 ? (l.height - y0 + dy - 1) / dy : 0;
    total += scanlines(w, h, bits);
  }
  return total;
}

base::Status checkImageData(std::string_view png, uint64_t size) {
  if (!png.starts_with(kSignature)) return base::fail("not a PNG");
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return base::fail("out of memory");
  std::unique_ptr<z_stream, int (*)(z_streamp)> ending(&z, inflateEnd);
  // On the heap: a request may run on a fiber, whose stack is small.
  auto sink = std::make_unique_for_overwrite<unsigned char[]>(kSink);
  uint64_t inflated = 0;
  bool ended = false;
  for (size_t at = kSignature.size(); at < png.size();) {
    if (png.size() - at < 12 || be32(png.substr(at)) > png.size() - at - 12)
      return base::fail("a chunk runs past the end of the file");
    const std::string_view type = png.substr(at + 4, 4);
    const std::string_view data = png.substr(at + 8, be32(png.substr(at)));
    at += 12 + data.size();
    if (type == "IEND") break;
    if (type != "IDAT" || data.empty()) continue;
    if (ended) return base::fail("the image data goes on after its stream ends");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());  // a chunk holds less than 2^31 bytes
    while (z.avail_in > 0) {
      // Room for one byte more than the image, so that a stream that goes on shows as one.
      z.next_out = sink.get();
      z.avail_out = static_cast<uInt>(std::min<uint64_t>(kSink, size + 1 - inflated));
      const uInt room = z.avail_out;
      const int rc = inflate(&z, Z_NO_FLUSH);
      inflated += room - z.avail_out;
      if (inflated > size) return base::fail("the image data inflates to more than the image");
      if (rc == Z_STREAM_END) {
        if (z.avail_in > 0) return base::fail("the image data goes on after its stream ends");
        ended = true;
      } else if (rc != Z_OK) {
        return base::fail("the image data isn't a zlib stream");
      }
    }
  }
  if (!ended) return base::fail("the image data stream doesn't end");
  if (inflated != size) return base::fail("the image data ends before the image does");
  return {};
}

}  // namespace connector
