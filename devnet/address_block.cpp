/*
 * Parses and formats development address blocks, and reads listening addresses out of a kernel TCP
 * table. Strict helpers parse dotted quads, refusing signs, leading zeros and values above 255;
 * parseAddressBlock and blockOf build on them. The AddressBlock methods turn an index back into
 * its two /24 halves by doubling it. listeningAddresses splits the table into lines and
 * whitespace-separated fields and decodes the hex local address of each LISTEN row.
 */
#include "devnet/address_block.hpp"

#include <array>
#include <bit>
#include <charconv>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"

namespace devnet {

namespace {

// A decimal number of at most three digits without sign or leading zero, as in dotted quads.
std::optional<int> octet(std::string_view s) {
  // Leading zeros are refused so 04 can't stand for 4; the three-digit limit keeps from_chars far
  // from int overflow.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must consume every character, so text such as 4x is refused.
  if (ec != std::errc() || end != s.data() + s.size() || v > 255) return std::nullopt;
  return v;
}

std::optional<std::array<int, 4>> dottedQuad(std::string_view s) {
  std::array<int, 4> out{};
  for (int i = 0; i < 4; ++i) {
    // The last octet runs to the end of the text, so a fifth dotted part stays inside it and octet
    // refuses it.
    size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto v = octet(s.substr(0, dot));
    if (!v) return std::nullopt;
    out[i] = *v;
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while ((i = line.find_first_not_of(" \t\r", i)) != std::string_view::npos) {
    size_t end = line.find_first_of(" \t\r", i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

std::string AddressBlock::text() const { return fmt::format("127.77.{}.0/23", 2 * index); }
std::string AddressBlock::nodes() const { return fmt::format("127.77.{}.0/24", 2 * index); }
std::string AddressBlock::phones() const { return fmt::format("127.77.{}.0/24", 2 * index + 1); }
std::string AddressBlock::node(int64_t n) const { return fmt::format("127.77.{}.{}", 2 * index, n); }
std::string AddressBlock::phone(int64_t n) const { return fmt::format("127.77.{}.{}", 2 * index + 1, n); }

base::Result<AddressBlock> parseAddressBlock(std::string_view text) {
  auto bad = [&] {
    return base::fail(fmt::format("{} is not a block of development addresses: give 127.77.N.0/23 with N even, "
                                  "from 0 to 254",
                                  base::quote(text)));
  };
  if (!text.ends_with("/23")) return bad();
  auto q = dottedQuad(text.substr(0, text.size() - 3));
  // An odd third octet would be a phones' half and is refused; 254 gives the top index, 127.
  if (!q || (*q)[0] != 127 || (*q)[1] != 77 || (*q)[2] % 2 != 0 || (*q)[3] != 0) return bad();
  return AddressBlock{(*q)[2] / 2};
}

std::optional<AddressBlock> blockOf(std::string_view addr) {
  auto q = dottedQuad(addr);
  if (!q || (*q)[0] != 127 || (*q)[1] != 77) return std::nullopt;
  // The third octet is halved whatever its parity, so 4 and 5 both give index 2. The last octet is
  // not checked.
  return AddressBlock{(*q)[2] / 2};
}

std::vector<std::string> listeningAddresses(std::string_view table) {
  constexpr std::string_view listenState = "0A";
  std::vector<std::string> out;
  while (!table.empty()) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
    auto f = fields(line);
    // "sl local_address rem_address st ...": the local address is 8 hex digits, a colon, the port.
    if (f.size() < 4 || f[3] != listenState || f[1].size() < 9 || f[1][8] != ':') continue;
    uint32_t v = 0;
    bool ok = true;
    for (char c : f[1].substr(0, 8)) {
      int d = hexDigit(c);
      // A bad digit still shifts in a zero, and ok keeps the row from being used.
      ok = ok && d >= 0;
      v = v << 4 | static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    if (!ok) continue;
    // The kernel writes the address as a 32-bit word in the machine's byte order; x86 and the
    // other little-endian machines put the first octet last.
    if constexpr (std::endian::native == std::endian::little)
      out.push_back(fmt::format("{}.{}.{}.{}", v & 0xff, v >> 8 & 0xff, v >> 16 & 0xff, v >> 24));
    else
      out.push_back(fmt::format("{}.{}.{}.{}", v >> 24, v >> 16 & 0xff, v >> 8 & 0xff, v & 0xff));
  }
  return out;
}

}  // namespace devnet
