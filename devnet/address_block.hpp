#pragma once
// A development tailnet's block of loopback addresses: 127.77.N.0/23 with N even, whose first /24
// holds its nodes' addresses and whose second holds its phones'. 127.77.0.0/16 has room for 128
// blocks, so that many tailnets can run side by side on one machine without sharing an address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace devnet {

struct AddressBlock {
  static constexpr int count = 128;
  int index = 0;  // 0 to count-1: nodes in 127.77.(2*index).0/24, phones in 127.77.(2*index+1).0/24

  std::string text() const;            // "127.77.4.0/23"
  std::string nodes() const;           // "127.77.4.0/24"
  std::string phones() const;          // "127.77.5.0/24"
  std::string node(int64_t n) const;   // "127.77.4.n"
  std::string phone(int64_t n) const;  // "127.77.5.n"

  bool operator==(const AddressBlock&) const = default;
};

// "127.77.N.0/23" with N even; anything else is refused with a sentence that shows the form.
base::Result<AddressBlock> parseAddressBlock(std::string_view text);

// The block that an IPv4 address ("127.77.5.3") lies in; none outside 127.77.0.0/16.
std::optional<AddressBlock> blockOf(std::string_view addr);

// The local IPv4 addresses of the sockets in the LISTEN state in a kernel table (the text of
// /proc/net/tcp), in order; a line that doesn't parse is skipped.
std::vector<std::string> listeningAddresses(std::string_view table);

}  // namespace devnet
