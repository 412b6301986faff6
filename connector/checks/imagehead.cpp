#include "connector/checks/imagehead.hpp"

#include <memory>

namespace connector {

namespace {

uint8_t byteAt(std::string_view d, size_t i) { return static_cast<uint8_t>(d[i]); }
uint32_t be16(std::string_view d, size_t i) { return (uint32_t{byteAt(d, i)} << 8) | byteAt(d, i + 1); }
uint32_t le16(std::string_view d, size_t i) { return uint32_t{byteAt(d, i)} | (uint32_t{byteAt(d, i + 1)} << 8); }

base::Result<std::optional<imageSize>> png(std::string_view d, const spngSource& source) {
  auto lib = source();
  if (!lib) return base::fail(lib.error());
  const libSpng& l = **lib;
  std::unique_ptr<spng_ctx, decltype(l.ctx_free)> ctx(l.ctx_new(0), l.ctx_free);
  if (!ctx) return std::nullopt;
  // Only the signature and IHDR are read: no chunk beyond it is ever parsed.
  if (l.set_png_buffer(ctx.get(), d.data(), d.size()) != 0) return std::nullopt;
  spng_ihdr ihdr{};
  if (l.get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  return imageSize{"png", ihdr.width, ihdr.height};
}

// A start-of-frame marker: C0 to CF but DHT (C4), JPG (C8) and DAC (CC).
bool startOfFrame(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

std::optional<imageSize> jpeg(std::string_view d) {
  size_t i = 2;  // past SOI
  while (i < d.size()) {
    if (byteAt(d, i) != 0xFF) return std::nullopt;
    while (i < d.size() && byteAt(d, i) == 0xFF) ++i;  // fill bytes
    if (i >= d.size()) return std::nullopt;
    const uint8_t marker = byteAt(d, i++);
    // Markers without a segment: TEM, the restart markers and a repeated SOI.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    // The image data or its end before any frame header: nothing to measure.
    if (marker == 0xD9 || marker == 0xDA || marker == 0x00) return std::nullopt;
    if (i + 2 > d.size()) return std::nullopt;
    const uint32_t length = be16(d, i);
    if (length < 2) return std::nullopt;
    if (startOfFrame(marker)) {
      // length, precision, height, width
      if (length < 7 || i + 7 > d.size()) return std::nullopt;
      return imageSize{"jpeg", be16(d, i + 5), be16(d, i + 3)};
    }
    i += length;
  }
  return std::nullopt;
}

std::optional<imageSize> gif(std::string_view d) {
  if (d.size() < 10) return std::nullopt;
  return imageSize{"gif", le16(d, 6), le16(d, 8)};
}

}  // namespace

base::Result<std::optional<imageSize>> imageHead(std::string_view data, const spngSource& source) {
  if (data.size() > maxImageHead) data = data.substr(0, maxImageHead);
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return png(data, source);
  if (data.starts_with("\xFF\xD8")) return jpeg(data);
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return gif(data);
  return std::nullopt;
}

}  // namespace connector
