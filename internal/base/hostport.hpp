#pragma once
// Network addresses in text: "host:port" and "[ipv6]:port".

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The host of "host:port" or "[host]:port" as Go's net.SplitHostPort splits it; none when the
// text isn't a valid host and port.
std::optional<std::string> splitHostPort(std::string_view hostport);

}  // namespace base
