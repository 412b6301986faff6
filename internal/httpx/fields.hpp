#pragma once
// The small rules of HTTP/1.1 header text that the server, the loopback client, the reverse proxy
// and the outbound client share.

#include <string_view>

namespace httpx {

// A character of a token (a method or a field name): letters, digits and !#$%&'*+-.^_`|~.
bool isTokenChar(char c);
bool isToken(std::string_view s);
// Without the spaces and tabs around it.
std::string_view trim(std::string_view s);
// Whether a comma-separated value holds token, ignoring ASCII case ("keep-alive, Upgrade").
bool hasToken(std::string_view value, std::string_view token);

}  // namespace httpx
