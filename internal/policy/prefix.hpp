#pragma once
// IP prefixes of policy sources, read as Go's net/netip reads them, so that the connector and the
// tailnet agree on what a source text names.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace policy {

struct Prefix {
  std::array<uint8_t, 16> addr{};  // an IPv4 address in the first four bytes
  bool is4 = false;                // IPv4; an IPv4-mapped IPv6 address stays IPv6
  int bits = 0;
};

// "addr/bits" as netip.ParsePrefix takes it: host bits may be set, an IPv6 zone is refused, and
// bits is decimal without a sign or leading zeros.
std::optional<Prefix> parsePrefix(std::string_view s);

// One address as netip.ParseAddr takes it (dotted IPv4 without leading zeros, IPv6 with an
// optional embedded IPv4 and zone), as the prefix of that address alone: /32 or /128, zone dropped.
std::optional<Prefix> parseAddrPrefix(std::string_view s);

// netip.Prefix.Overlaps: the same family, and equal in the bits both prefixes fix.
bool overlaps(const Prefix& a, const Prefix& b);

}  // namespace policy
