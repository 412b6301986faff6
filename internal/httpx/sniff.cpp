/*
 * Picks a content type for a body by trying an ordered list of matchers on at most its first
 * sniffLength bytes, and reduces a Content-Type value to its lower-cased type and subtype. Each
 * matcher maps the data to a type, or to an empty view when it does not fit. sniffContentType
 * returns the first non-empty answer, so earlier entries win over later ones, and the catch-all
 * text matcher is kept last. The matchers are built once in a function-local static and share no
 * other state. parseMediaType stands apart and uses only the white-space and token helpers.
 */
#include "internal/httpx/sniff.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace httpx {

namespace {

// Tab, line feed, form feed, carriage return and space. The sniffers use these to skip leading
// space, and parseMediaType uses them to trim its value.
bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// A byte that never occurs in text.
bool isBinary(unsigned char b) {
  // Tab, line feed, form feed, carriage return and 0x1b are left out. Every byte from 0x7f up
  // passes, so UTF-8 text such as "\xE2\x98\x83" still reads as text.
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

// A byte that may end an HTML tag name: a space or ">".
bool isTagEnd(unsigned char b) { return b == ' ' || b == '>'; }

std::string_view skipWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && isWS(static_cast<unsigned char>(d[i]))) ++i;
  // Returns the rest after the leading white space; input that is all spaces gives an empty view.
  return d.substr(i);
}

// Each signature says the type of data it matches, or nothing.
using signature = std::function<std::string_view(std::string_view data)>;

signature exact(std::string_view sig, std::string_view type) {
  // Matches only when data begins with every byte of sig, so data shorter than sig never matches.
  return [sig, type](std::string_view d) { return d.starts_with(sig) ? type : std::string_view(); };
}

signature masked(std::string_view mask, std::string_view pat, bool skipSpace, std::string_view type) {
  return [mask, pat, skipSpace, type](std::string_view d) -> std::string_view {
    // Only the XML entry sets skipSpace, so its pattern may follow leading white space, as in
    // "\n<?xml!".
    if (skipSpace) d = skipWS(d);
    if (d.size() < pat.size()) return {};
    // Each data byte is ANDed with its mask byte before the compare. In every entry here, where a
    // mask byte is 0x00 the pattern byte is 0x00 too, so that position accepts any byte, as the
    // four bytes after "RIFF" do.
    for (size_t i = 0; i < pat.size(); ++i)
      if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
          static_cast<unsigned char>(pat[i]))
        return {};
    return type;
  };
}

// An HTML start, matched ignoring the case of its letters after leading white space, and
// followed by a space or ">".
signature html(std::string_view tag) {
  return [tag](std::string_view d) -> std::string_view {
    d = skipWS(d);
    // The tag needs one more byte for its end. So "<a" alone (2 bytes, where tag "<A" needs 3)
    // falls through to the text matcher.
    if (d.size() < tag.size() + 1) return {};
    for (size_t i = 0; i < tag.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(tag[i]);
      unsigned char db = static_cast<unsigned char>(d[i]);
      // Clearing bit 0x20 upper-cases an ASCII letter, and this is done only where the tag has a
      // letter, so '<' and '!' compare exactly. For "<p>", 'p' (0x70) becomes 0x50, which is 'P',
      // and then d[2], '>', ends the tag.
      if (b >= 'A' && b <= 'Z') db &= 0xDF;
      if (b != db) return {};
    }
    // "<pre>" fails here against "<P" because 'r' follows, and no other tag fits it, so it sniffs
    // as text.
    if (!isTagEnd(static_cast<unsigned char>(d[tag.size()]))) return {};
    return "text/html; charset=utf-8";
  };
}

// An ISO base media file whose brand list names an MP4 brand.
std::string_view mp4(std::string_view d) {
  // Twelve bytes cover the box size at 0, "ftyp" at 4 and the first brand at 8.
  if (d.size() < 12) return {};
  const uint32_t boxSize = (static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                           (static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                           (static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                           static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  // The big-endian size read above must fit within the sniffed data and be a multiple of 4, so the
  // brand walk below never reads past the box.
  if (d.size() < boxSize || boxSize % 4 != 0) return {};
  if (d.substr(4, 4) != "ftyp") return {};
  // Walks 4-byte entries from offset 8 up to the box size. In the test the size is 0x18 = 24, so
  // offsets 8, 16 and 20 are checked, and "mp42" at 8 matches on its first three bytes.
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (d.substr(st, 3) == "mp4") return "video/mp4";
  }
  return {};
}

std::string_view text(std::string_view d) {
  for (unsigned char b : d)
    if (isBinary(b)) return {};
  // Reached when no byte is binary, which includes empty data, so empty data sniffs as plain text.
  return "text/plain; charset=utf-8";
}

using namespace std::string_view_literals;

const std::vector<signature>& signatures() {
  // Built once, on first use. Order is priority: the HTML and XML starts come before the fixed
  // signatures. text accepts anything free of binary bytes, so it must stay last or it would
  // shadow the rest.
  static const std::vector<signature> sigs = {
      html("<!DOCTYPE HTML"),
      html("<HTML"),
      html("<HEAD"),
      html("<SCRIPT"),
      html("<IFRAME"),
      html("<H1"),
      html("<DIV"),
      html("<FONT"),
      html("<TABLE"),
      html("<A"),
      html("<STYLE"),
      html("<TITLE"),
      html("<B"),
      html("<BODY"),
      html("<BR"),
      html("<P"),
      html("<!--"),
      masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"),
      exact("%PDF-", "application/pdf"),
      exact("%!PS-Adobe-", "application/postscript"),
      // Byte order marks.
      masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"),
      masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"),
      masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"),
      // Images.
      exact("\x00\x00\x01\x00"sv, "image/x-icon"),
      exact("\x00\x00\x02\x00"sv, "image/x-icon"),
      exact("BM", "image/bmp"),
      exact("GIF87a", "image/gif"),
      exact("GIF89a", "image/gif"),
      masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
             "image/webp"),
      exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
      exact("\xFF\xD8\xFF"sv, "image/jpeg"),
      // Audio and video.
      masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
             "FORM\x00\x00\x00\x00"
             "AIFF"sv,
             false, "audio/aiff"),
      exact("ID3", "audio/mpeg"),
      exact("OggS\x00"sv, "application/ogg"),
      exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
      masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
             "RIFF\x00\x00\x00\x00"
             "AVI "sv,
             false, "video/avi"),
      masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"),
      mp4,
      exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
      // Fonts.
      masked(std::string_view("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF",
                              36),
             std::string_view("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP",
                              36),
             false, "application/vnd.ms-fontobject"),
      exact("\x00\x01\x00\x00"sv, "font/ttf"),
      exact("OTTO", "font/otf"),
      exact("ttcf", "font/collection"),
      exact("wOFF", "font/woff"),
      exact("wOF2", "font/woff2"),
      // Archives.
      exact("\x1F\x8B\x08"sv, "application/x-gzip"),
      exact("PK\x03\x04"sv, "application/zip"),
      exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
      exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
      exact("\x00\x61\x73\x6D"sv, "application/wasm"),
      text,
  };
  return sigs;
}

// A character of a token in a media type: printable ASCII but the separators.
bool isTokenByte(unsigned char c) {
  // Controls, space, DEL and every byte from 0x80 up are never token bytes. The other printable
  // ASCII bytes are allowed unless they are among the listed separators.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Returns the first index at or after i that is not a token byte, or s.size(). It returns i itself
// when no token starts there.
size_t tokenEnd(std::string_view s, size_t i) {
  while (i < s.size() && isTokenByte(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace

std::string sniffContentType(std::string_view data) {
  // Cutting to sniffLength hides any page start after byte 512. For 511 spaces then "<p>", only
  // "<" survives at the end, which is too short for any tag.
  if (data.size() > sniffLength) data = data.substr(0, sniffLength);
  for (const auto& sig : signatures())
    if (auto t = sig(data); !t.empty()) return std::string(t);
  // Reached only when the text matcher also refused, which means the data holds a binary byte.
  return "application/octet-stream";
}

std::string parseMediaType(std::string_view value) {
  // Parameters after the first ';' are dropped unchecked. With no ';', find gives npos and the
  // whole value is kept.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && isWS(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && isWS(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  std::string t;
  // Lower-cases ASCII letters only; other bytes pass unchanged and are judged by the token checks
  // below.
  for (char c : value) t += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const size_t typeEnd = tokenEnd(t, 0);
  if (typeEnd == 0) return "";
  // A lone token with no '/' is accepted as a whole type, as "text" is.
  if (typeEnd == t.size()) return t;
  // "text html" stops at the space, which is not a '/', so it yields an empty result.
  if (t[typeEnd] != '/') return "";
  const size_t subEnd = tokenEnd(t, typeEnd + 1);
  // For "Text/HTML; charset=UTF-8", t is "text/html", typeEnd is 4 and subEnd is 9, equal to its
  // size, so t is returned. "text/" fails because subEnd equals typeEnd+1. "text/html x" fails
  // because subEnd 9 stops short of 11.
  if (subEnd == typeEnd + 1 || subEnd != t.size()) return "";
  return t;
}

}  // namespace httpx
