#include "internal/tsapi/credentials.hpp"

// The fingerprint hashes with the low-level SHA-256: `status` shows it, and the EVP layer's
// first use loads every provider and the system's OpenSSL configuration, more than the rest of
// that command costs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <cerrno>
#include <cstdlib>
#include <ostream>

#include "internal/base/gotext.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace tsapi {

namespace {

bool loopbackHost(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: {
      auto a = u.host_ipv6_address();
      return a.is_loopback() || (a.is_v4_mapped() && a.to_bytes()[12] == 127);
    }
    case boost::urls::host_type::name:
      return base::EqualFoldASCII(u.host(), "localhost");
    default:
      return false;
  }
}

base::Status checkBaseURL(const std::string& raw) {
  auto parsed = boost::urls::parse_uri(raw);
  bool https = parsed && base::EqualFoldASCII(parsed->scheme(), "https");
  bool http = parsed && base::EqualFoldASCII(parsed->scheme(), "http");
  if (!parsed || !(https || http) || !parsed->has_authority() || parsed->encoded_host().empty())
    return base::fail(fmt::format("API URL {} isn't an http(s) URL", base::quote(raw)));
  // The secret goes out with every request: over plain http only to this computer, or to a
  // development server that the person asked for.
  if (http && !loopbackHost(*parsed)) {
    const char* dev = std::getenv("ZANTROBEL_DEV");
    if (dev == nullptr || std::string_view(dev) != "1")
      return base::fail(fmt::format(
          "API URL {} must use https: a plain-http address would send the credential in the clear", base::quote(raw)));
  }
  return {};
}

const std::string& secretOf(const Credentials& c) { return c.Type == "oauth" ? c.ClientSecret : c.Token; }

// The file's form: "type" always, the rest only when set, in this order.
base::Json toJSON(const Credentials& c) {
  base::Json j = base::Json::object();
  j["type"] = c.Type;
  if (!c.Token.empty()) j["token"] = c.Token;
  if (!c.ClientID.empty()) j["clientId"] = c.ClientID;
  if (!c.ClientSecret.empty()) j["clientSecret"] = c.ClientSecret;
  if (!c.Tailnet.empty()) j["tailnet"] = c.Tailnet;
  if (!c.BaseURL.empty()) j["baseURL"] = c.BaseURL;
  return j;
}

// Decoding messages name the kind of a misplaced value but never its text or the text near it:
// a hand-edited file may hold the secret unquoted, and the message gets printed.
base::Status decodeText(const base::Json& v, const std::string& where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string())
    return base::fail(fmt::format("json: cannot unmarshal {} into field {} of type string", base::jsonKind(v), where));
  out = v.get<std::string>();
  return {};
}

base::Result<Credentials> decode(const std::string& text) {
  // The reader's own message would quote the text near the fault: only the offset is told.
  auto parsed = base::parseJSON(text);
  if (!parsed) {
    const auto* where = base::as<base::JsonSyntaxError>(parsed.error());
    if (where == nullptr || where->byte == 0) return base::fail("invalid JSON: a number is out of range");
    return base::fail(fmt::format("invalid JSON at byte {}", where->byte));
  }
  const base::Json& v = *parsed;
  if (!v.is_null() && !v.is_object())
    return base::fail(fmt::format("json: cannot unmarshal {} into value of type tsapi.Credentials", base::jsonKind(v)));
  Credentials c;
  auto field = [](std::string& out) {
    return [&out](const base::Json& x, const std::string& w) { return decodeText(x, w, out); };
  };
  auto s = base::decodeObject(v, "tsapi.Credentials", "",
                              {
                                  {"type", field(c.Type)},
                                  {"token", field(c.Token)},
                                  {"clientId", field(c.ClientID)},
                                  {"clientSecret", field(c.ClientSecret)},
                                  {"tailnet", field(c.Tailnet)},
                                  {"baseURL", field(c.BaseURL)},
                              });
  if (!s) return base::fail(s.error());
  return c;
}

}  // namespace

base::Status Credentials::Validate() const {
  if (Type == "token") {
    if (base::trimSpace(Token).empty()) return base::fail("the API access token is empty");
  } else if (Type == "oauth") {
    if (base::trimSpace(ClientID).empty() || base::trimSpace(ClientSecret).empty())
      return base::fail("an OAuth client needs both its client ID and its secret");
  } else {
    return base::fail(fmt::format("unknown credential type {}", base::quote(Type)));
  }
  if (BaseURL.empty()) return {};
  return checkBaseURL(BaseURL);
}

std::string Credentials::Fingerprint() const {
  const std::string& secret = secretOf(*this);
  if (secret.empty()) return "none";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, secret.data(), secret.size()) != 1 ||
      SHA256_Final(digest, &ctx) != 1)
    return "none";
  std::string out = "sha256:";
  for (unsigned i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string Credentials::String() const { return fmt::format("tsapi.Credentials{{{} {}}}", Type, Fingerprint()); }

std::ostream& operator<<(std::ostream& os, const Credentials& c) { return os << c.String(); }

const base::Error& ErrNoCredentials() {
  static const base::Error& e = *new base::Error(fmt::format(
      "no Tailscale API credential is set: create an API access token at {}, then run `zantrobel auth set` to store it",
      AdminKeysPage));
  return e;
}

base::Result<Credentials> LoadCredentials(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return base::fail(ErrNoCredentials());
    return base::fail(base::sysError("stat", path, e));
  }
  if (auto s = jsonfile::CheckPrivate(path); !s) {
    // A file that others could read may already be copied: storing it again isn't enough.
    if (base::isNotExist(s.error())) return base::fail(ErrNoCredentials());
    return base::fail(base::Error::wrapping(s.error().message() +
                                                "; replace the credential and store the new one with `zantrobel "
                                                "auth set`, which saves it readable only by you",
                                            s.error()));
  }
  auto text = jsonfile::ReadFile(path);
  if (!text) return base::fail(text.error());
  auto creds = decode(*text);
  if (!creds) return base::fail(base::wrap(path, creds.error()));
  if (auto s = creds->Validate(); !s) return base::fail(base::wrap(path, s.error()));
  return creds;
}

base::Status SaveCredentials(const std::string& path, const Credentials& creds) {
  if (auto s = creds.Validate(); !s) return s;
  return jsonfile::Save(path, toJSON(creds));
}

}  // namespace tsapi
