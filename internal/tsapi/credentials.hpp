#pragma once
// The Tailscale API credential: an API access token or an OAuth client, and the file that keeps
// it. Its secret never reaches any text: every way of printing a credential gives String(),
// which shows only the type and a fingerprint.

#include <fmt/format.h>

#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tsapi {

// The public API root, used when a credential names no base address.
inline constexpr std::string_view PublicAPIRoot = "https://api.tailscale.com";
// Where a person creates an API access token.
inline constexpr std::string_view AdminKeysPage = "https://login.tailscale.com/admin/settings/keys";

struct Credentials {
  std::string Type;  // "token" or "oauth"
  std::string Token;
  std::string ClientID;
  std::string ClientSecret;
  std::string Tailnet;  // empty: the credential's own tailnet
  std::string BaseURL;  // empty: PublicAPIRoot

  // Refuses a credential that can't work, and one whose secret would travel in the clear: a
  // plain-http BaseURL is accepted only for a loopback host, or when ZANTROBEL_DEV is "1".
  base::Status Validate() const;
  // "none" without a secret, else "sha256:" and the first 16 hex digits of the secret's SHA-256.
  std::string Fingerprint() const;
  // "tsapi.Credentials{<type> <fingerprint>}".
  std::string String() const;

  bool operator==(const Credentials&) const = default;
};

// Both give String(), so that no stream, formatter or test failure message shows the secret.
std::ostream& operator<<(std::ostream& os, const Credentials& c);

// The one error of a missing credential file, compared with base::is.
const base::Error& ErrNoCredentials();

// Reads and validates the credential file. It must exist (else ErrNoCredentials) and be readable
// by its owner only: a file with any group or other permission bit is refused on every load.
base::Result<Credentials> LoadCredentials(const std::string& path);
// Validates, then writes the file atomically with mode 0600.
base::Status SaveCredentials(const std::string& path, const Credentials& creds);

}  // namespace tsapi

template <>
struct fmt::formatter<tsapi::Credentials> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const tsapi::Credentials& c, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(c.String(), ctx);
  }
};
