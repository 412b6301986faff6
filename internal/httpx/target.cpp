#include "internal/httpx/target.hpp"

#include <exception>
#include <string_view>

#include <fmt/format.h>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/literal_rule.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/grammar/token_rule.hpp>
#include <boost/url/rfc/authority_rule.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>

#include "internal/base/gotext.hpp"

namespace httpx {

namespace {

namespace urls = boost::urls;
namespace grammar = boost::urls::grammar;

// Boost.URL's own origin-form rule is RFC 3986's, which refuses bytes that browsers send raw and
// Go takes: "|", "^", "[" in paths, "{", "}", "|" in queries, and bytes of UTF-8. Its pieces are
// used here with wider sets: in a path "?" ends it and "%" begins an escape, and neither may hold
// a "#". A fragment is no part of a target (RFC 9112, section 3.2), and an app behind a proxy
// would read one as such: it would route on less than what was judged here.
constexpr grammar::lut_chars kPathChars = ~grammar::lut_chars("?#%");
constexpr grammar::lut_chars kQueryChars = ~grammar::lut_chars('#');
constexpr grammar::lut_chars kSchemeChars = grammar::lut_chars(grammar::alnum_chars) + "+-.";

base::Error invalidTarget() { return base::Error("invalid request target"); }

}  // namespace

base::Status readTarget(Request& r) {
  const std::string_view t = r.target;
  r.rawPath.clear();
  r.path.clear();
  r.rawQuery.clear();
  if (r.method == "CONNECT" && !t.starts_with('/')) {
    r.host = std::string(t);  // the authority form: host:port
    return {};
  }
  if (t == "*") {
    r.rawPath = r.path = "*";
    return {};
  }
  const char* it = t.data();
  const char* const end = it + t.size();
  if (!t.starts_with('/')) {
    // The absolute form, as sent to proxies: "scheme://authority", then a path that may be
    // empty and stands for "/" then.
    if (!grammar::parse(it, end, grammar::token_rule(kSchemeChars)) ||
        !grammar::parse(it, end, grammar::literal_rule("://")))
      return base::fail(invalidTarget());
    auto authority = grammar::parse(it, end, urls::authority_rule);
    if (!authority || (it != end && *it != '/' && *it != '?')) return base::fail(invalidTarget());
    if (!authority->encoded_host_and_port().empty()) r.host = std::string(authority->encoded_host_and_port());
  }
  const char* const pathStart = it;
  auto path = grammar::parse(it, end, urls::pct_encoded_rule(kPathChars));
  if (!path) {
    // The rule stops within the bad escape, at most two bytes past its "%".
    const size_t at = std::string_view(pathStart, static_cast<size_t>(it - pathStart)).rfind('%');
    if (at == std::string_view::npos) return base::fail(invalidTarget());
    return base::fail(
        fmt::format("invalid URL escape {}", base::quote(std::string_view(pathStart + at, end).substr(0, 3))));
  }
  if (it != end) {
    if (*it != '?') return base::fail(invalidTarget());
    ++it;
    auto query = grammar::parse(it, end, grammar::token_rule(kQueryChars));
    if (query) r.rawQuery = std::string(*query);
    if (it != end) return base::fail(invalidTarget());
  }
  try {
    r.rawPath = path->empty() ? "/" : std::string(*path);
    r.path = path->empty() ? "/" : path->decode();
  } catch (const std::exception& e) {
    return base::fail(fmt::format("reading the request target: {}", e.what()));
  }
  return {};
}

}  // namespace httpx
