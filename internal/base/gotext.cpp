#include "internal/base/gotext.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstdint>
#include <iterator>

#include "internal/base/stripcontrol.hpp"

namespace base {

namespace {

// One rune decoded with Go's rules (no surrogates, no overlong forms, nothing past U+10FFFF);
// width 0 marks an invalid byte, which Go quotes on its own and then resumes at the next byte.
struct Rune {
  char32_t value;
  std::size_t width;
};

Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t r;
  // Bounds for the second byte; they rule out overlong forms, surrogates and runes > U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
    r = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    r = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return {0, 0};
  }
  if (s.size() < n) return {0, 0};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return {0, 0};
    r = (r << 6) | (b & 0x3f);
  }
  return {r, n};
}

// Go's unicode.IsPrint: categories L, M, N, P and S, plus U+0020 but no other space.
bool isPrint(char32_t r) {
  if (r == U' ') return true;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

// "." and the digits of frac/scale without trailing zeros; nothing when frac is 0.
void appendFraction(std::string& out, std::uint64_t frac, std::uint64_t scale) {
  if (frac == 0) return;
  int width = 0;
  for (std::uint64_t s = scale; s > 1; s /= 10) ++width;
  std::string digits = fmt::format("{:0{}}", frac, width);
  digits.erase(digits.find_last_not_of('0') + 1);
  out += '.';
  out += digits;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  auto it = std::back_inserter(out);
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    if (r.width == 0) {
      fmt::format_to(it, "\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = s.substr(0, r.width);
    s.remove_prefix(r.width);
    if (r.value == U'"' || r.value == U'\\') {
      out += '\\';
      out += bytes;
      continue;
    }
    if (isPrint(r.value)) {
      out += bytes;
      continue;
    }
    switch (r.value) {
      case U'\a':
        out += "\\a";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    const auto v = static_cast<std::uint32_t>(r.value);
    if (v < 0x20 || v == 0x7f) {
      fmt::format_to(it, "\\x{:02x}", v);
    } else if (v < 0x10000) {
      fmt::format_to(it, "\\u{:04x}", v);
    } else {
      fmt::format_to(it, "\\U{:08x}", v);
    }
  }
  out += '"';
  return out;
}

std::string listString(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string durationString(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  // Unsigned magnitude so that the most negative duration has one too.
  const std::uint64_t u = n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  constexpr std::uint64_t second = 1'000'000'000;
  if (u < second) {
    std::uint64_t scale;
    const char* unit;
    if (u < 1'000) {
      scale = 1;
      unit = "ns";
    } else if (u < 1'000'000) {
      scale = 1'000;
      unit = "\xc2\xb5s";  // U+00B5 MICRO SIGN, the one Go writes
    } else {
      scale = 1'000'000;
      unit = "ms";
    }
    out += fmt::format("{}", u / scale);
    appendFraction(out, u % scale, scale);
    out += unit;
    return out;
  }
  const std::uint64_t secs = u / second;
  // Go shows every larger unit once one is present: "2h0m0s", never "2h".
  if (secs >= 3600) {
    out += fmt::format("{}h{}m", secs / 3600, secs / 60 % 60);
  } else if (secs >= 60) {
    out += fmt::format("{}m", secs / 60);
  }
  out += fmt::format("{}", secs % 60);
  appendFraction(out, u % second, second);
  out += 's';
  return out;
}

std::string humanDuration(std::chrono::nanoseconds d) {
  constexpr std::int64_t second = 1'000'000'000, minute = 60 * second, hour = 60 * minute;
  struct Unit {
    std::int64_t size;
    std::int64_t least;  // in units of size: a single day still reads "24 hours"
    const char* name;
  };
  constexpr Unit units[] = {{24 * hour, 2, "day"}, {hour, 1, "hour"}, {minute, 1, "minute"}};
  const std::int64_t n = d.count();
  std::int64_t count = n / second;
  const char* name = "second";
  for (const Unit& u : units) {
    if (n >= u.least * u.size && n % u.size == 0) {
      count = n / u.size;
      name = u.name;
      break;
    }
  }
  return fmt::format("{} {}{}", count, name, count == 1 ? "" : "s");
}

std::string clip(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size());
  std::size_t runes = 0;
  while (!s.empty()) {
    if (runes == n) return out + "...";
    const Rune r = decodeRune(s);
    ++runes;
    if (r.width == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD, as Go reads a byte that begins no rune
      s.remove_prefix(1);
      continue;
    }
    if (isInvisible(r.value)) {
      out += ' ';
    } else {
      out += s.substr(0, r.width);
    }
    s.remove_prefix(r.width);
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace base
