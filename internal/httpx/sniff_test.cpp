/*
 * Table tests that feed byte strings to sniffContentType and Content-Type values to parseMediaType
 * and compare the strings they return. The cases cover case-insensitive HTML starts after white
 * space, byte order marks, image, media, font and archive signatures, and the 512-byte cut-off.
 * They also cover media types that are malformed in their type, subtype or parameters.
 */
#include "internal/httpx/sniff.hpp"

#include <string>

#include <gtest/gtest.h>

namespace httpx {
namespace {

using namespace std::string_literals;

// Inputs holding NUL bytes use the s suffix, since a plain literal converted to std::string would
// stop at the first NUL.
TEST(Sniff, Vectors) {
  struct {
    std::string data, want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"\x01\x02\x03"s, "application/octet-stream"},
      {"<HtMl><bOdY>blah blah blah</body></html>", "text/html; charset=utf-8"},
      {"<HTML></HTML>", "text/html; charset=utf-8"},
      {"   <!DOCTYPE HTML><html><body></body></html>", "text/html; charset=utf-8"},
      {"\r\n<html>x</html>", "text/html; charset=utf-8"},
      {"<!-- a comment -->", "text/html; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      // A tag name must end in a space or ">", and a lone start is too short to tell.
      {"<pre>", "text/plain; charset=utf-8"},
      {"<a", "text/plain; charset=utf-8"},
      {"This is not HTML. It has \xE2\x98\x83 though.", "text/plain; charset=utf-8"},
      {"\n<?xml!", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00\x00"s, "text/plain; charset=utf-16be"},
      {"GIF87a", "image/gif"},
      {"GIF89a...", "image/gif"},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"\x89PNG\x0D\x0A\x1A\x0A\x00\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom<\x06t\xbfmdat"s,
       "video/mp4"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"wOF2rest", "font/woff2"},
      {"{\"name\": \"x\"}", "text/plain; charset=utf-8"},
      // Only the first 512 bytes count: a page start after them reads as text.
      {std::string(511, ' ') + "<p>", "text/plain; charset=utf-8"},
      {std::string(508, ' ') + "<p>", "text/html; charset=utf-8"},
  };
  // Each failure prints its input, so escaped bytes show which case broke.
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.want) << testing::PrintToString(c.data);
}

// Checks that parameters are ignored even when broken and that a lone type passes. Also checks
// that an empty type or subtype, a space, or a separator inside a token yields an empty result.
TEST(Sniff, MediaType) {
  struct {
    std::string value, want;
  } cases[] = {
      {"text/html", "text/html"},
      {"Text/HTML; charset=UTF-8", "text/html"},
      {"  application/xhtml+xml  ", "application/xhtml+xml"},
      {"text/html; charset", "text/html"},  // malformed parameters don't matter
      {"text/html;;;=\"", "text/html"},
      {"text", "text"},  // a type without a subtype is valid
      {"", ""},
      {"/html", ""},
      {"text/", ""},
      {"text/html x", ""},
      {"text html", ""},
      {"te(x)t/html", ""},
  };
  // Each failure names the Content-Type value that was tried.
  for (const auto& c : cases) EXPECT_EQ(parseMediaType(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace httpx
