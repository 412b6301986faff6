/*
 * Returns the host part of "host:port" or "[host]:port". It refuses input with no colon, stray
 * brackets or extra colons in an unbracketed host. The port text is not checked, so "host:" gives
 * "host".
 */
#include "internal/base/hostport.hpp"

namespace base {

std::optional<std::string> splitHostPort(std::string_view hostport) {
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;  // missing port
  size_t j = 0, k = 0;
  std::string_view host;
  // Indexing the first byte is in range because rfind found a colon.
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != i) return std::nullopt;  // missing port, or too many colons
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hostport.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

}  // namespace base
