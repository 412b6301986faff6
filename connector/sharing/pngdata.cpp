#include "connector/sharing/pngdata.hpp"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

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

// One zlib stream, fed a chunk's data at a time, inflated only to be counted. `what` names it in
// errors ("the image data"), `whole` what it may fill ("the image"); exact streams must fill
// it to the byte, the others may hold less.
class counted {
 public:
  counted(std::string what, std::string whole, uint64_t most, bool exact, unsigned char* sink)
      : what_(std::move(what)), whole_(std::move(whole)), most_(most), exact_(exact), sink_(sink) {}
  ~counted() {
    if (started_) inflateEnd(&z_);
  }
  counted(const counted&) = delete;
  counted& operator=(const counted&) = delete;

  bool ended() const { return ended_; }

  base::Status feed(std::string_view data) {
    if (ended_) return base::fail(what_ + " goes on after its stream ends");
    if (!started_) {
      if (inflateInit(&z_) != Z_OK) return base::fail("out of memory");
      started_ = true;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());  // a chunk holds less than 2^31 bytes
    while (z_.avail_in > 0) {
      // Room for one byte more than the stream may hold, so that one that goes on shows as one.
      z_.next_out = sink_;
      z_.avail_out = static_cast<uInt>(std::min<uint64_t>(kSink, most_ + 1 - inflated_));
      const uInt room = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      inflated_ += room - z_.avail_out;
      if (inflated_ > most_) return base::fail(what_ + " inflates to more than " + whole_);
      if (rc == Z_STREAM_END) {
        if (z_.avail_in > 0) return base::fail(what_ + " goes on after its stream ends");
        ended_ = true;
      } else if (rc != Z_OK) {
        return base::fail(what_ + " isn't a zlib stream");
      }
    }
    return {};
  }

  // Whether the stream ended, having filled what it must.
  base::Status finish() const {
    if (!ended_)
      return base::fail(what_ + (what_.ends_with("chunk") ? "'s stream doesn't end" : " stream doesn't end"));
    if (exact_ && inflated_ != most_) return base::fail(what_ + " ends before " + whole_ + " does");
    return {};
  }

 private:
  z_stream z_{};
  std::string what_, whole_;
  uint64_t most_ = 0;
  bool exact_ = false;
  unsigned char* sink_;
  bool started_ = false, ended_ = false;
  uint64_t inflated_ = 0;
};

// Where the stream of a compressed text or profile chunk begins in its data, or none when the
// chunk holds none (an uncompressed iTXt) or its fields don't parse (the decoder refuses those).
std::optional<size_t> compressedAt(std::string_view type, std::string_view data) {
  const size_t keyword = data.find('\0');
  if (keyword == std::string_view::npos) return std::nullopt;
  if (type == "zTXt" || type == "iCCP") return keyword + 2;  // the compression method, then the stream
  // iTXt: the compression flag and method, the language tag and the translated keyword.
  if (keyword + 2 >= data.size() || data[keyword + 1] != 1) return std::nullopt;
  const size_t language = data.find('\0', keyword + 3);
  if (language == std::string_view::npos) return std::nullopt;
  const size_t translated = data.find('\0', language + 1);
  if (translated == std::string_view::npos) return std::nullopt;
  return translated + 1;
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

base::Status checkImageData(std::string_view png, const pngLayout& image, uint64_t textLimit) {
  if (!png.starts_with(kSignature)) return base::fail("not a PNG");
  // On the heap: a request may run on a fiber, whose stack is small.
  auto sink = std::make_unique_for_overwrite<unsigned char[]>(kSink);
  counted idat("the image data", "the image", imageDataSize(image), true, sink.get());
  std::optional<counted> frame;  // the frame whose fdAT chunks come next
  bool frameFed = false;         // and whether one of them came
  auto closeFrame = [&]() -> base::Status {
    if (!frame) return {};
    if (!frameFed) return base::fail("a frame has no data");
    base::Status s = frame->finish();
    frame.reset();
    return s;
  };
  bool idatSeen = false;
  for (size_t at = kSignature.size(); at < png.size();) {
    if (png.size() - at < 12 || be32(png.substr(at)) > png.size() - at - 12)
      return base::fail("a chunk runs past the end of the file");
    const std::string_view type = png.substr(at + 4, 4);
    const std::string_view data = png.substr(at + 8, be32(png.substr(at)));
    at += 12 + data.size();
    if (type == "IEND") break;
    if (type == "IDAT") {
      if (data.empty()) continue;
      if (!idatSeen && frame) {
        // An fcTL before the image data describes the image itself; it has no fdAT of its own.
        frame.reset();
      } else if (frame || frameFed) {
        return base::fail("the image data goes on after its stream ends");
      }
      idatSeen = true;
      if (auto s = idat.feed(data); !s) return s;
    } else if (type == "fcTL") {
      if (auto s = closeFrame(); !s) return s;
      if (data.size() != 26) return base::fail("a frame header is broken");
      const uint64_t w = be32(data.substr(4)), h = be32(data.substr(8)), x = be32(data.substr(12)),
                     y = be32(data.substr(16));
      if (w == 0 || h == 0 || x + w > image.width || y + h > image.height)
        return base::fail("a frame lies outside the image");
      if (!idatSeen && (w != image.width || h != image.height)) return base::fail("a frame lies outside the image");
      pngLayout l = image;
      l.width = static_cast<uint32_t>(w);
      l.height = static_cast<uint32_t>(h);
      frame.emplace("a frame's data", "the frame", imageDataSize(l), true, sink.get());
      frameFed = false;
    } else if (type == "fdAT") {
      if (!frame || !idatSeen) return base::fail("a frame's data comes before the image's");
      if (!idat.ended()) return base::fail("a frame's data comes before the image's");
      if (data.size() < 4) return base::fail("a frame header is broken");
      frameFed = true;
      if (data.size() > 4)
        if (auto s = frame->feed(data.substr(4)); !s) return s;
    } else if (type == "zTXt" || type == "iCCP" || type == "iTXt") {
      const auto from = compressedAt(type, data);
      if (!from || *from > data.size()) continue;
      counted text("a compressed chunk", fmt::format("{} bytes", textLimit), textLimit, false, sink.get());
      if (auto s = text.feed(data.substr(*from)); !s) return s;
      if (auto s = text.finish(); !s) return s;
    }
  }
  if (auto s = idat.finish(); !s) return s;
  return closeFrame();
}

}  // namespace connector
