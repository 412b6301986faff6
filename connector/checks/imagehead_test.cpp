#include "connector/checks/imagehead.hpp"

#include <string>

#include <gtest/gtest.h>

#include "connector/checks/png_testing.hpp"

namespace connector {
namespace {

using namespace std::string_literals;

std::string show(const base::Result<std::optional<imageSize>>& r) {
  if (!r) return "error: " + r.error().message();
  const std::optional<imageSize>& s = *r;
  return s ? s->format + " " + std::to_string(s->width) + "x" + std::to_string(s->height) : "none";
}

// A baseline JPEG's start: SOI, an APP0 segment, a DQT segment and the frame header.
std::string jpegBytes(uint16_t width, uint16_t height) {
  std::string d = "\xFF\xD8"s;
  d += "\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"s;  // APP0, 16 bytes
  d += "\xFF\xFF\xDB\x00\x05\x00\x01\x02"s;                              // a fill byte, then DQT
  d += "\xFF\xC0\x00\x11\x08"s;
  d += static_cast<char>(height >> 8);
  d += static_cast<char>(height & 0xFF);
  d += static_cast<char>(width >> 8);
  d += static_cast<char>(width & 0xFF);
  d += "\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"s;
  return d;
}

TEST(ImageHead, Formats) {
  const std::string gif = "GIF89a\x78\x00\xC8\x00\xF7\x00\x00"s;  // 120 x 200
  const std::string png512 = encodePNG(512, 512);
  ASSERT_FALSE(png512.empty());
  struct {
    std::string name, data, want;
  } cases[] = {
      {"png 192", encodePNG(192, 192), "png 192x192"},
      {"png 512", png512, "png 512x512"},
      {"png 120x200", encodePNG(120, 200), "png 120x200"},
      {"png cut inside IHDR", png512.substr(0, 20), "none"},
      {"png with a zero width", png512.substr(0, 16) + "\x00\x00\x00\x00"s + png512.substr(20), "none"},
      {"jpeg", jpegBytes(640, 480), "jpeg 640x480"},
      {"jpeg cut in its frame header", jpegBytes(640, 480).substr(0, 30), "none"},
      {"jpeg with its scan before a frame", "\xFF\xD8\xFF\xDA\x00\x02"s, "none"},
      {"jpeg whose segment length runs off the end", "\xFF\xD8\xFF\xE0\xFF\xFF"s, "none"},
      {"jpeg with garbage between segments", "\xFF\xD8\xFF\xE0\x00\x02xx"s, "none"},
      {"gif", gif, "gif 120x200"},
      {"gif87a", "GIF87a\x10\x00\x20\x00"s, "gif 16x32"},
      {"gif cut short", "GIF89a\x10"s, "none"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 \x18\x00\x00\x00"s, "none"},
      {"html", "<!doctype html><html><body>not an icon</body></html>", "none"},
      {"empty", "", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(imageHead(c.data)), c.want) << c.name;
}

TEST(ImageHead, ReadsOnlyTheFirstMebibyte) {
  // A JPEG whose comment segments push the frame header past 1 MiB isn't measured.
  std::string d = "\xFF\xD8"s;
  const std::string comment = "\xFF\xFE\xFF\xFF"s + std::string(0xFFFD, 'c');
  while (d.size() < maxImageHead) d += comment;
  std::string tail = jpegBytes(64, 64).substr(2);
  EXPECT_EQ(show(imageHead(d + tail)), "none");
  EXPECT_EQ(show(imageHead("\xFF\xD8"s + comment + tail)), "jpeg 64x64");
}

TEST(ImageHead, APNGNeedsLibspngAndTheOtherFormatsDont) {
  // Without the library a PNG is an error, never "none": that would pass it off as a format that
  // isn't measured. The library is asked for only when the data is a PNG.
  int asked = 0;
  const spngSource counted = [&] {
    ++asked;
    return missingSpng();
  };
  struct {
    std::string name, data, want;
    int asked;
  } cases[] = {
      {"png", encodePNG(120, 120), "error: " + missingSpngError, 1},
      {"png cut inside IHDR", encodePNG(120, 120).substr(0, 20), "error: " + missingSpngError, 1},
      {"jpeg", jpegBytes(640, 480), "jpeg 640x480", 0},
      {"gif", "GIF89a\x78\x00\xC8\x00\xF7\x00\x00"s, "gif 120x200", 0},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 \x18\x00\x00\x00"s, "none", 0},
  };
  for (const auto& c : cases) {
    asked = 0;
    EXPECT_EQ(show(imageHead(c.data, counted)), c.want) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST(LoadSpng, NamesTheLibraryAndItsPackage) {
  auto missing = loadSpng("libspng-zantrobel-missing.so.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), missingSpngError);
  // A library of that name without libspng's functions, as an older libspng would lack some.
  auto other = loadSpng("libc.so.6");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "reading and writing PNG images needs libspng 0.7 or later (Debian package libspng0); libc.so.6 has no "
            "spng_ctx_new");
  auto lib = spng();
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_EQ(*spng(), *lib);
}

}  // namespace
}  // namespace connector
