#pragma once
// The site manifest: the name, icon and colour a phone shows for an app, learnt from the app's
// own home page on 127.0.0.1 (its web manifest, touch icon and theme colour) and answered at
// "/.well-known/zantrobel.json". The app checks use the same discovery to report on the page.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/core/config.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/httpx/client.hpp"

namespace connector {

// How much of the page and of the web manifest is read; the rest is ignored.
inline constexpr size_t maxMetaBody = 1 << 20;

struct SiteManifest {
  std::string Name;
  std::string Slug;
  std::optional<std::string> Icon;        // a same-origin path with its query
  std::optional<std::string> ThemeColor;  // as the app states it
  int Version = 1;

  // "name", "slug", "icon", "themeColor", "version", all always present (null when unset).
  base::Json toJSON() const;
  bool operator==(const SiteManifest&) const = default;
};

// What the home page gives; each empty when absent.
struct pageInfo {
  std::string Manifest;    // href of the first link whose rel includes "manifest"
  std::string TouchIcon;   // href of the first link whose rel includes "apple-touch-icon"
  std::string ThemeColor;  // content of the first meta named "theme-color"
  bool operator==(const pageInfo&) const = default;
};

struct manifestIcon {
  std::string Src;
  std::string Sizes;
  std::string Type;
};

// The two members of a web manifest that are read.
struct webManifest {
  std::string ThemeColor;  // "theme_color"
  std::vector<manifestIcon> Icons;

  // The src of the icon to use (trimmed), or empty: raster icons only, the one nearest to 512
  // pixels, a larger one winning over a smaller one as far away, the earlier one on a tie.
  std::string bestIcon() const;
};

// A web manifest's bytes; anything but a JSON object of that shape (or null) is an error.
base::Result<webManifest> parseWebManifest(std::string_view text);

// An absolute URL in its escaped parts. Resolution works on those parts (RFC 3986, section 5.2)
// because Boost's resolve also decodes escapes such as %2F, which would change which file a
// path names.
struct urlParts {
  std::string scheme;
  std::string authority;  // userinfo, host and port, as written
  std::string host;       // without the port; an IPv6 address in its brackets
  std::string hostPort;
  std::string path;
  std::optional<std::string> query;

  std::string str() const { return scheme + "://" + authority + path + (query ? "?" + *query : ""); }
  std::string decodedPath() const;
};

// An absolute URL with an authority, written strictly by RFC 3986; none for anything else.
std::optional<urlParts> parseAbsolute(std::string_view text);
// An absolute URL as Go's parser reads one: spaces, non-ASCII and a few marks in its path and
// query are escaped first, a fragment is dropped; control characters are refused.
std::optional<urlParts> parseURL(std::string_view text);
// ref resolved against the absolute URL base, read as leniently as parseURL; none when either
// doesn't parse or ref names a scheme without a host.
std::optional<urlParts> resolveRef(std::string_view base, std::string_view ref);

// A link or meta start tag with attributes: its name ("link" or "meta") and its attributes by
// lower-cased name, the first of a repeated one counting, character references decoded.
struct htmlTag {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::string attr(std::string_view key) const;  // "" when absent
};

// Every link and meta tag with attributes of a page, in document order. A linear scan in the
// manner of the HTML tokenizer finds them (comments, declarations and raw text skipped), so
// deeply nested markup costs no more than flat markup.
std::vector<htmlTag> linkAndMetaTags(std::string_view html);

// One GET as the discovery sends it, without following redirects and reading at most maxBody
// bytes of the body. The connector's loopback client provides it; tests answer from fixtures.
struct metaAnswer {
  int status = 0;
  std::string reason;    // the status line's text after the code, "" for the standard one
  std::string location;  // the Location header
  std::string body;
};
using metaTransport =
    std::function<base::Result<metaAnswer>(const base::Context& ctx, const std::string& url, size_t maxBody)>;

// The transport over the connector's loopback HTTP client: plain http URLs only.
metaTransport loopbackMetaTransport(std::shared_ptr<httpx::Client> client);

// The discovery's HTTP client: each exchange, redirects and body included, ends within 5 s; a
// redirect is followed only to the host 127.0.0.1 (any port) and at most three times, so the
// app can't send the connector elsewhere.
class metaClient {
 public:
  explicit metaClient(metaTransport transport) : transport_(std::move(transport)) {}

  base::Result<metaAnswer> get(const base::Context& ctx, const std::string& url) const;

 private:
  metaTransport transport_;
};

// The body of a 2xx answer to a GET of url, cut at maxMetaBody; another status is the error
// "GET <path>: <status line>".
base::Result<std::string> fetch(const base::Context& ctx, const metaClient& client, const std::string& url);

// The links and theme colour of an HTML page. Never fails: whatever was found before the input
// ends counts.
pageInfo parsePage(std::string_view html);

// The largest width in an icon's "sizes" ("192x192 512x512" gives 512), 0 when there is none.
int64_t largestSize(std::string_view sizes);

// ref resolved against base as a path with its query ("/icons/a.png?v=2"), when it stays on the
// base's scheme, host and port and can't be read as another host ("//...").
std::optional<std::string> sameOriginPath(std::string_view base, std::string_view ref);

struct discovery {
  std::string pageURL;  // the home page's address
  pageInfo page;
  std::string manifestURL;  // the web manifest's address, when it was read
  std::optional<webManifest> manifest;
  std::optional<base::Error> manifestErr;  // why a linked web manifest couldn't be used
};

// Reads the home page of the app at upstream ("http://127.0.0.1:<port>") and, when the page
// links one on its own host, its web manifest. Only a failure to read the page is an error.
base::Result<discovery> discover(const base::Context& ctx, const metaClient& client, const std::string& upstream);

SiteManifest buildSiteManifest(const std::string& pageURL, const pageInfo& page, const std::string& manifestURL,
                               const webManifest* manifest, const App& app);

// discover, then buildSiteManifest. When the page can't be read, the plain manifest (name, slug,
// version) comes back together with the failure. A linked web manifest that couldn't be used
// is no failure; manifestProblem, when given, receives why.
std::pair<SiteManifest, base::Status> fetchSiteManifest(const base::Context& ctx, const metaClient& client,
                                                        const std::string& upstream, const App& app,
                                                        std::optional<base::Error>* manifestProblem = nullptr);

}  // namespace connector
