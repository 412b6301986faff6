#include "connector/serving/identity.hpp"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "internal/base/gotext.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/stripcontrol.hpp"
#include "internal/policy/tags.hpp"

namespace connector {

namespace {

constexpr std::array<std::string_view, 4> kReservedPrefixes = {"tailscale-", "zantrobel-", "x-zantrobel-",
                                                               "x-forwarded-"};
constexpr std::array<std::string_view, 2> kReservedNames = {"forwarded", "x-real-ip"};

// Go's mime package keeps every encoded word within 75 characters: "=?UTF-8?q?" and "?="
// around at most 63 characters of content.
constexpr size_t kMaxWordContent = 75 - 10 - 2;

bool isQSafe(unsigned char b) { return b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_'; }

void writeQ(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char b : s) {
    if (b == ' ') {
      out += '_';
    } else if (isQSafe(b)) {
      out += static_cast<char>(b);
    } else {
      out += '=';
      out += hex[b >> 4];
      out += hex[b & 0x0f];
    }
  }
}

// The length of the UTF-8 character at s[i], 1 for a byte that doesn't start a valid one.
size_t runeLen(std::string_view s, size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

bool needsEncoding(std::string_view s) {
  // Every byte of a multi-byte character is above '~', so bytes tell as well as characters.
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < ' ' || b > '~') && b != '\t';
  });
}

}  // namespace

std::string caller::displayName() const {
  if (Guest) return Guest->Name;
  return Name.empty() ? Login : Name;
}

std::string caller::userID() const {
  if (Guest) return "guest:" + Guest->Person;
  return Login;
}

std::string caller::logName() const {
  if (!Tagged) return Login;
  // The device chose its own name: no control or hidden formatting character of it reaches a
  // log line, nor of the name the guest was given.
  const std::string device = base::clip(DeviceName, 80);
  if (Guest) return base::clip(Guest->Name, 80) + " (" + device + ")";
  return device;
}

Role decideRole(std::string_view ownerLogin, const std::optional<Guest>& guest, std::string_view app,
                const Identity& id) {
  if (id.Tagged) {
    const std::string guestTag = policy::GuestTag(app);
    if (std::find(id.Tags.begin(), id.Tags.end(), guestTag) == id.Tags.end()) return Role::none;
    if (guest && guest->active() && !id.DeviceID.empty() && guest->DeviceID == id.DeviceID) return Role::guest;
    return Role::unclaimed;
  }
  if (!ownerLogin.empty() && !id.Login.empty() && base::EqualFoldASCII(ownerLogin, id.Login)) return Role::owner;
  return Role::none;
}

bool isReservedHeader(std::string_view name) {
  std::string n(name);
  for (char& c : n) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto p : kReservedPrefixes)
    if (n.starts_with(p)) return true;
  return std::find(kReservedNames.begin(), kReservedNames.end(), n) != kReservedNames.end();
}

std::string encodeHeaderValue(std::string_view value) {
  if (!needsEncoding(value)) return std::string(value);
  const std::string open = "=?utf-8?q?";
  std::string out = open;
  size_t wordLen = 0;
  for (size_t i = 0, n = 0; i < value.size(); i += n) {
    size_t encLen;
    if (isQSafe(static_cast<unsigned char>(value[i])) || value[i] == ' ') {
      n = 1;
      encLen = 1;
    } else {
      n = runeLen(value, i);
      encLen = 3 * n;
    }
    if (wordLen + encLen > kMaxWordContent) {
      out += "?= ";
      out += open;
      wordLen = 0;
    }
    writeQ(out, value.substr(i, n));
    wordLen += encLen;
  }
  out += "?=";
  return out;
}

void applyIdentity(httpx::Header& header, const caller& c) {
  std::vector<std::string> reserved;
  for (const auto& [name, value] : header.fields())
    if (isReservedHeader(name)) reserved.push_back(name);
  // del drops every copy of a name, whatever its letter case.
  for (const auto& name : reserved) header.del(name);

  if (c.Role == Role::guest && c.Guest) {
    header.set("Zantrobel-User", encodeHeaderValue(c.Guest->Name));
    header.set("Zantrobel-User-Id", encodeHeaderValue("guest:" + c.Guest->Person));
    header.set("Zantrobel-Role", roleText(Role::guest));
  } else if (c.Role == Role::owner) {
    header.set("Tailscale-User-Login", encodeHeaderValue(c.Login));
    header.set("Tailscale-User-Name", encodeHeaderValue(c.Name));
    header.set("Zantrobel-User", encodeHeaderValue(c.Name.empty() ? c.Login : c.Name));
    header.set("Zantrobel-User-Id", encodeHeaderValue(c.Login));
    header.set("Zantrobel-Role", roleText(Role::owner));
  }
}

namespace {

// The host of a Host header that is a host and a port: the port 1 to 65535 in decimal digits
// (leading zeros allowed, as a URL's port allows them), the host an IPv6 literal in brackets or
// a name or address without brackets or colons. None for anything else.
std::optional<std::string_view> hostOfHostPort(std::string_view hp) {
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = hp.substr(colon + 1);
  if (port.empty()) return std::nullopt;
  unsigned value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  std::string_view host = hp.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 2) return std::nullopt;
    host = host.substr(1, host.size() - 2);
    in6_addr addr{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &addr) != 1) return std::nullopt;
    return host;
  }
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

bool sameHost(std::string_view hostHeader, std::string_view dnsName) {
  if (dnsName.empty()) return false;
  std::string_view host = hostOfHostPort(hostHeader).value_or(hostHeader);
  if (host.ends_with('.')) host.remove_suffix(1);
  return base::EqualFoldASCII(host, dnsName);
}

bool doubledSiteHeaders(const httpx::Request& r) {
  return r.header.values("Origin").size() > 1 || r.header.values("Sec-Fetch-Site").size() > 1;
}

bool fromThisSite(const httpx::Request& r, std::string_view name) {
  if (doubledSiteHeaders(r)) return false;
  const std::string site = r.header.get("Sec-Fetch-Site");
  if (!site.empty()) {
    if (site == "same-origin" || site == "none") return true;
    // Following a link from elsewhere is how people arrive; anything a page does from
    // elsewhere on its own (fetches, forms, frames) is refused.
    return r.header.get("Sec-Fetch-Mode") == "navigate" && r.header.get("Sec-Fetch-Dest") == "document" &&
           (r.method == "GET" || r.method == "HEAD");
  }
  const std::string origin = r.header.get("Origin");
  return origin.empty() || base::EqualFoldASCII(origin, "https://" + std::string(name));
}

std::string logPath(std::string_view path) {
  std::string out = base::stripForDisplay(path, false);
  if (out.size() <= maxLogPath) return out;
  size_t cut = maxLogPath;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "...";
}

}  // namespace connector
