/*
 * Runs the icon and colour discovery against a local app and turns its outcome into checks.
 * discoveryChecks reads the home page within a time limit and builds the site manifest from the
 * page and the manifest. It then returns the manifest, icon and theme-color checks in that order,
 * or one discovery warning if the page can't be read. iconCheck fetches the chosen icon and grades
 * it by status, body and measured size. themeCheck accepts only hex colours.
 */
#include "connector/checks/iconcheck.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "connector/checks/exposecheck.hpp"
#include "connector/checks/finding.hpp"
#include "connector/checks/imagehead.hpp"
#include "internal/base/context.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/onreturn.hpp"
#include "internal/base/strings.hpp"

namespace connector {

namespace {

// This fix text is shared by the icon warnings about a missing, unreadable or too small icon. The
// warnings where an icon is named but not served use a different fix.
constexpr std::string_view fixFI =
    "List a 512 px PNG in the manifest's icons with a relative src, such as {\"src\": \"/icon-512.png\", \"sizes\": "
    "\"512x512\", \"type\": \"image/png\"}.";
constexpr std::string_view fixFT =
    "Add \"theme_color\": \"#rrggbb\" to the web manifest, or <meta name=\"theme-color\" content=\"#rrggbb\"> to the "
    "home page.";

// There are three outcomes: no manifest link, a manifest that failed or wasn't read, or success.
// On success it names the manifest's decoded path, or the raw URL when that won't parse.
Check manifestCheck(const discovery& d) {
  if (d.page.Manifest.empty())
    return finding(
        "manifest", checkStatus::warn, "the home page links no web manifest (<link rel=\"manifest\">)",
        "Add <link rel=\"manifest\" href=\"/manifest.webmanifest\"> and serve a manifest with theme_color and "
        "a 512 px PNG in icons, all with relative URLs.",
        "agent");
  if (d.manifestErr || !d.manifest)
    return finding("manifest", checkStatus::warn,
                   "the web manifest isn't used: " +
                       base::clip(d.manifestErr ? d.manifestErr->message() : std::string("it wasn't read"), 200),
                   "Link the manifest with a relative URL, such as /manifest.webmanifest, and serve it from the app as "
                   "JSON.",
                   "agent");
  auto u = parseAbsolute(d.manifestURL);
  return finding("manifest", checkStatus::ok,
                 "web manifest at " + base::clip(u ? u->decodedPath() : d.manifestURL, 80));
}

}  // namespace

// The pattern is compiled once, on first use; a function-local static is initialised
// thread-safely. It allows three or six hex digits only, so "#abcd" fails.
const re2::RE2& hexColor() {
  static const re2::RE2 re("^#?(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$");
  return re;
}

const metaClient& checkMetaClient() {
  static const metaClient client(loopbackMetaTransport(std::make_shared<httpx::Client>()));
  return client;
}

std::vector<Check> discoveryChecks(std::string_view host, const App& app, const probeClient& client,
                                   const metaClient& meta, const spngSource& png) {
  base::Context limit = base::Context::background().withTimeout(discoveryLimit);
  // Cancels the limited context on every return path, including the early failure below.
  const base::onReturn release([&limit] { limit.cancel(); });

  auto d = discover(limit, meta, fmt::format("http://127.0.0.1:{}", app.Port));
  if (!d)
    return {finding("discovery", checkStatus::warn,
                    "the connector can't read the home page to find the app's icon and color (" +
                        base::clip(d.error().message(), 200) + "), so Zantrobel lists the app by name only",
                    "The connector reads / from 127.0.0.1 without identity headers, following redirects only on "
                    "127.0.0.1: answer it with the page, or redirect to a relative path.",
                    "agent")};
  const SiteManifest site =
      buildSiteManifest(d->pageURL, d->page, d->manifestURL, d->manifest ? &*d->manifest : nullptr, app);
  // The manifest check comes first, and callers such as the tests index it as element 0.
  return {manifestCheck(*d), iconCheck(host, *d, app, site, client, png), themeCheck(site)};
}

Check iconCheck(std::string_view host, const discovery& found, const App& app, const SiteManifest& site,
                const probeClient& client, const spngSource& png) {
  // When no usable icon was chosen, the reason is picked in this order. A manifest with icons but
  // no best icon means they were all SVG. A best icon that exists but wasn't chosen wasn't a
  // relative URL. Otherwise a touch icon that wasn't chosen wasn't relative.
  if (!site.Icon) {
    std::string reason = "neither the web manifest nor an apple-touch-icon names one";
    if (found.manifest && !found.manifest->Icons.empty() && found.manifest->bestIcon().empty()) {
      reason = "the manifest lists only SVG icons, which Zantrobel can't use";
    } else if (found.manifest && !found.manifest->bestIcon().empty()) {
      reason = "the manifest's icon " + base::clip(found.manifest->bestIcon(), 80) + " isn't a relative URL";
    } else if (!found.page.TouchIcon.empty()) {
      reason = "the apple-touch-icon " + base::clip(found.page.TouchIcon, 80) + " isn't a relative URL";
    }
    return finding("icon", checkStatus::warn, "Zantrobel shows the app without an icon: " + reason, fixFI, "agent");
  }
  const std::string p = base::clip(*site.Icon, 80);
  const std::string notServed = "Serve the icon at " + p + ", or point the manifest at one the app serves.";
  // Unlike the discovery's own reads, this request carries host and the app's identity.
  auto req = appRequest(host, *site.Icon, app);
  if (!req)
    return finding("icon", checkStatus::warn,
                   "the icon " + p + " can't be read: " + base::clip(req.error().message(), 200), fixFI, "agent");
  auto a = client.send(*req, maxImageHead);
  if (!a)
    return finding("icon", checkStatus::warn,
                   "the icon " + p + " can't be read: " + base::clip(a.error().message(), 200), fixFI, "agent");
  const std::string status = base::clip(a->statusLine(), 80);
  if (a->status < 200 || a->status > 299)
    return finding("icon", checkStatus::warn, "the icon " + p + " can't be read: GET returned " + status, notServed,
                   "agent");

  // imageHead fails only when a PNG can't be measured, and that warning goes to the person with
  // the package to install. An empty size means the bytes aren't a format it measures.
  auto head = imageHead(a->body, png);
  if (!head)
    return finding("icon", checkStatus::warn,
                   "the icon " + p + " is a PNG whose size can't be measured: " + head.error().message(),
                   fmt::format("Install {0} with `sudo apt install {0}`, then check again.", spngPackage), "person");
  const std::optional<imageSize>& size = *head;
  // An unmeasured body can still pass, but only when it is neither empty nor HTML.
  if (!size) {
    // An app that answers unknown paths with its page, or with nothing, serves no icon at all:
    // the phone shows none, whatever the status says.
    if (a->body.empty())
      return finding("icon", checkStatus::warn,
                     "the icon " + p + " can't be read: GET returned " + status + " with no body, not an image",
                     notServed, "agent");
    if (isHTML(*a, a->body))
      return finding("icon", checkStatus::warn,
                     "the icon " + p + " can't be read: GET returned " + status + " with a web page, not an image",
                     notServed, "agent");
    return finding("icon", checkStatus::ok, "icon " + p + " (not a PNG, JPEG or GIF, so its size wasn't measured)");
  }
  // The shorter side decides the grade. For 120x200 the side is 120, which warns. For 192x192 it
  // passes with a hint. At 512 or more it passes plainly.
  const uint32_t side = std::min(size->width, size->height);
  if (side < 180)
    return finding("icon", checkStatus::warn,
                   fmt::format("the icon {} is {}x{}, so it looks blurry in Zantrobel; 180 px is the least, 512 px "
                               "looks sharpest",
                               p, size->width, size->height),
                   fixFI, "agent");
  return finding(
      "icon", checkStatus::ok,
      fmt::format("icon {}, {}x{}{}", p, size->width, size->height, side < 512 ? " (512 px looks sharpest)" : ""));
}

Check themeCheck(const SiteManifest& site) {
  if (!site.ThemeColor)
    return finding("theme-color", checkStatus::warn,
                   "the app has no theme color, in the manifest's theme_color or a <meta name=\"theme-color\">, so "
                   "Zantrobel uses its own",
                   fixFT, "agent");
  const std::string& color = *site.ThemeColor;
  // Spaces around the colour are trimmed before matching but kept in the message, so " #fff "
  // passes as "theme color  #fff ".
  if (re2::RE2::FullMatch(base::trimSpace(color), hexColor()))
    return finding("theme-color", checkStatus::ok, "theme color " + base::clip(color, 80));
  // Colour names and functions such as "red" or "rgb(0,0,0)" end up here, quoted in the message.
  return finding("theme-color", checkStatus::warn,
                 fmt::format("the theme color {} isn't #rgb or #rrggbb, the forms Zantrobel reads, so it uses its own",
                             base::quote(base::clip(color, 80))),
                 fixFT, "agent");
}

}  // namespace connector
