/*
 * Parses IPv4 and IPv6 address text and "addr/bits" prefix text into Prefix values, and tests
 * whether two prefixes overlap. parseAddr picks the family from the first '.' or ':' it meets,
 * then hands the text to parseIPv4 or parseIPv6. parseIPv6 passes a trailing dotted group to
 * parseIPv4, which writes it into the same 16-byte array. parsePrefix reuses parseAddr for the
 * text before the last '/' and then replaces the bit count. No state is kept between calls.
 */
#include "internal/policy/prefix.hpp"

namespace policy {
namespace {

// Dotted decimal IPv4 into out[0..3]: four fields of at most 255, no leading zeros.
bool parseIPv4(std::string_view s, uint8_t* out) {
  // val is the field being read, digits its digit count and pos the number of fields already
  // stored in out.
  int val = 0, digits = 0, pos = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a leading 0 is refused, so "0" passes but "010" and "04" do not.
      if (digits == 1 && val == 0) return false;
      val = val * 10 + (c - '0');
      ++digits;
      // This is checked after every digit, so val never grows past 2559 before the field is
      // refused.
      if (val > 255) return false;
    } else if (c == '.') {
      // Refuses a leading or trailing dot, an empty field as in "1..2.3", and a fourth dot as in
      // "1.2.3.4.5".
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.' || pos == 3) return false;
      out[pos++] = static_cast<uint8_t>(val);
      val = digits = 0;
    } else {
      return false;
    }
  }
  // Text with fewer than four fields, as in "1.2.3", fails here.
  if (pos < 3 || digits == 0) return false;
  out[3] = static_cast<uint8_t>(val);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 with at most one "::", groups of one to four hex digits and an optional IPv4 in the last
// 32 bits; a zone after "%" must not be empty and is dropped.
bool parseIPv6(std::string_view s, std::array<uint8_t, 16>& ip) {
  // The zone is cut off before parsing, and "fe80::1%", with nothing after "%", is refused.
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return false;
    s = s.substr(0, pct);
  }
  ip.fill(0);
  // ellipsis holds the byte index where the "::" gap begins, or -1 while none has been seen.
  int ellipsis = -1;
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  // i counts the bytes written, two per group, so at most eight groups fit.
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(s[off]);
      if (h < 0) break;
      // A fifth hex digit in one group fails, as in "12345::".
      if (off > 3) return false;
      acc = (acc << 4) + static_cast<uint32_t>(h);
    }
    if (off == 0) return false;
    // A '.' after the digits means this group starts a dotted IPv4, so the digits just read are
    // dropped and parseIPv4 reads the whole rest of s.
    if (off < s.size() && s[off] == '.') {
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return false;
      if (!parseIPv4(s, ip.data() + i)) return false;
      s = {};
      i += 4;
      break;
    }
    // Each group is stored big-endian, so "ab12" gives 0xab and then 0x12.
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A group must be followed by ':' and more text, so "1:" fails.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    // Two colons in a row mark the gap at the current byte index, and a second gap, as in
    // "1::2::3", fails.
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    // Bytes from the gap onward move up by n, working back from the end so none is overwritten
    // before it moves; the gap is then zeroed. For "1:2::3", i is 6, ellipsis is 4 and n is 10:
    // bytes 4 and 5 move to 14 and 15, and bytes 4 to 13 become zero.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group of zeros
  }
  return true;
}

// The address alone, and whether it had a zone.
std::optional<Prefix> parseAddr(std::string_view s, bool& zoned) {
  zoned = false;
  for (char c : s) {
    if (c == '.') {
      Prefix p;
      if (!parseIPv4(s, p.addr.data())) return std::nullopt;
      p.is4 = true;
      p.bits = 32;
      return p;
    }
    if (c == ':') {
      Prefix p;
      if (!parseIPv6(s, p.addr)) return std::nullopt;
      // Only IPv6 can carry a zone, and it is reported so that parsePrefix can refuse it.
      zoned = s.find('%') != std::string_view::npos;
      p.bits = 128;
      return p;
    }
    // A "%" before any separator, as in "%eth0", is refused.
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Prefix> parseAddrPrefix(std::string_view s) {
  bool zoned = false;
  return parseAddr(s, zoned);
}

std::optional<Prefix> parsePrefix(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  bool zoned = false;
  auto p = parseAddr(s.substr(0, slash), zoned);
  if (!p || zoned) return std::nullopt;
  std::string_view bits = s.substr(slash + 1);
  // A bit count of more than one digit must start with 1 to 9, so "08" and "+8" fail while "0"
  // passes.
  if (bits.empty() || (bits.size() > 1 && (bits[0] < '1' || bits[0] > '9'))) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // Stopping above 128 keeps n from overflowing on a long run of digits.
    if (n > 128) return std::nullopt;
  }
  if (n > (p->is4 ? 32 : 128)) return std::nullopt;
  p->bits = n;
  return p;
}

bool overlaps(const Prefix& a, const Prefix& b) {
  if (a.is4 != b.is4) return false;
  // Only the bits that both prefixes fix are compared, so with a /0 on either side the loop never
  // runs and any two prefixes of one family overlap.
  int bits = a.bits < b.bits ? a.bits : b.bits;
  for (int i = 0; i < bits; i += 8) {
    int take = bits - i < 8 ? bits - i : 8;
    // take is 8 for whole bytes and less for the last one; for 10 bits the second byte is masked
    // with 0xc0.
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
    if ((a.addr[i / 8] & mask) != (b.addr[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace policy
