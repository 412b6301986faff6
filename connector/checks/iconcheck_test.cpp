/*
 * Tests the discovery checks against a TestApp that serves a home page with a chosen head and
 * answers other paths from a route table. Each check's rendered form is compared with the expected
 * finding. Cases cover icon sizes and formats, a missing libspng, icons that can't be used,
 * manifest link and fetch failures, an unreadable home page and theme colours. The app's request
 * log also confirms that discovery sends no identity, while the icon fetch carries the host name
 * and the user's identity.
 */
#include "connector/checks/iconcheck.hpp"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "connector/checks/check_testing.hpp"
#include "connector/checks/png_testing.hpp"

namespace connector {
namespace {

using namespace std::string_literals;

// This is a copy of the implementation's wording, so any change to that text fails these tests.
const std::string fixFI =
    "List a 512 px PNG in the manifest's icons with a relative src, such as {\"src\": \"/icon-512.png\", \"sizes\": "
    "\"512x512\", \"type\": \"image/png\"}.";

// A minimal page whose head holds the links under test.
Route htmlPage(const std::string& head) { return Route{200, "text/html", "<!doctype html><head>" + head + "</head>"}; }
Route manifest(const std::string& json) { return Route{200, "application/manifest+json", json}; }

// The findings of an app whose home page has head and whose other paths answer from routes,
// with the app, so a test can read what it was asked.
struct discovered {
  std::unique_ptr<TestApp> app;
  std::vector<Check> checks;
};
// The home page is added with emplace, so a routes map that already has "/" keeps its own entry.
discovered discoveryOf(const std::string& head, std::map<std::string, Route> routes, const spngSource& png = spng) {
  routes.emplace("/", htmlPage(head));
  // The app is kept in the result so a test can read its request log after discovery returns.
  discovered d{std::make_unique<TestApp>(routeTable(std::move(routes))), {}};
  d.checks = discoveryChecks(kName, d.app->app("amelie@example.com"), quickClient(), checkMetaClient(), png);
  return d;
}

// Returns null when no check has the id.
const Check* find(const std::vector<Check>& cs, std::string_view id) {
  for (const auto& c : cs)
    if (c.ID == id) return &c;
  return nullptr;
}

TEST(IconCheck, Sizes) {
  // Discovery follows this link to the manifest, which names /icon.png, and only the icon's route
  // varies between cases.
  const std::string head = "<link rel=manifest href=/manifest.webmanifest>";
  const std::string list = R"({"icons": [{"src": "/icon.png", "sizes": "512x512", "type": "image/png"}]})";
  const std::string notServed = "Serve the icon at /icon.png, or point the manifest at one the app serves.";
  const std::string page = "<!doctype html><html><body>the app's page</body></html>";
  // A passing case expects no fix and no owner, and every warning here is expected to be for the
  // agent.
  struct {
    std::string name;
    Route icon;
    checkStatus status;
    std::string message, fix;
  } cases[] = {
      {"512 px", {200, "image/png", encodePNG(512, 512)}, checkStatus::ok, "icon /icon.png, 512x512", ""},
      {"192 px",
       {200, "image/png", encodePNG(192, 192)},
       checkStatus::ok,
       "icon /icon.png, 192x192 (512 px looks sharpest)",
       ""},
      {"120x200",
       {200, "image/png", encodePNG(120, 200)},
       checkStatus::warn,
       "the icon /icon.png is 120x200, so it looks blurry in Zantrobel; 180 px is the least, 512 px looks sharpest",
       fixFI},
      {"a GIF", {200, "", "GIF89a\x00\x02\x00\x02\xF7\x00\x00"s}, checkStatus::ok, "icon /icon.png, 512x512", ""},
      {"webp",
       {200, "image/webp", "RIFF\x24\x00\x00\x00WEBPVP8 \x18\x00\x00\x00"s},
       checkStatus::ok,
       "icon /icon.png (not a PNG, JPEG or GIF, so its size wasn't measured)",
       ""},
      {"svg bytes",
       {200, "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
       checkStatus::ok,
       "icon /icon.png (not a PNG, JPEG or GIF, so its size wasn't measured)",
       ""},
      {"404",
       {404, "text/plain", "no"},
       checkStatus::warn,
       "the icon /icon.png can't be read: GET returned 404 Not Found",
       notServed},
      // An app that answers unknown paths with its page, or with nothing, shows no icon at all.
      {"the app's page",
       {200, "text/html; charset=utf-8", page},
       checkStatus::warn,
       "the icon /icon.png can't be read: GET returned 200 OK with a web page, not an image",
       notServed},
      {"a sniffed page",
       {200, "", page},
       checkStatus::warn,
       "the icon /icon.png can't be read: GET returned 200 OK with a web page, not an image",
       notServed},
      {"an empty answer",
       {200, "image/png", ""},
       checkStatus::warn,
       "the icon /icon.png can't be read: GET returned 200 OK with no body, not an image",
       notServed},
  };
  // Each case builds a fresh app, so seen() holds only that case's requests.
  for (const auto& c : cases) {
    auto d = discoveryOf(head, {{"/manifest.webmanifest", manifest(list)}, {"/icon.png", c.icon}});
    const auto& got = d.checks;
    // Three checks come back whenever the home page can be read, whatever happens to the icon.
    ASSERT_EQ(got.size(), 3u) << c.name;
    EXPECT_EQ(show(got[0]), show(Check{"manifest", "", checkStatus::ok, "web manifest at /manifest.webmanifest"}))
        << c.name;
    Check want{"icon", "", c.status, c.message, c.fix, c.status == checkStatus::ok ? "" : "agent"};
    EXPECT_EQ(show(got[1]), show(want)) << c.name;
    // The icon is asked for as the phone asks: with the tailnet name and the owner's identity.
    auto seen = d.app->seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().target, "/icon.png");
    EXPECT_EQ(seen.back().host, kName);
    // The identity header holds the login passed to app().
    EXPECT_EQ(seen.back().header.get("Zantrobel-User-Id"), "amelie@example.com");
    EXPECT_EQ(seen.front().header.get("Zantrobel-User-Id"), "") << "the discovery sends no identity";
  }
}

// With missingSpng, a PNG can't be measured whatever its content type, because its type is told by
// its bytes. The GIF cases show that other formats are still measured and still graded by size.
TEST(IconCheck, WithoutLibspngAPNGIsAWarningForThePerson) {
  // A 120 px PNG would be too small: unmeasured, it must not pass.
  const std::string head = "<link rel=manifest href=/manifest.webmanifest>";
  const std::string list = R"({"icons": [{"src": "/icon.png", "sizes": "512x512", "type": "image/png"}]})";
  struct {
    std::string name;
    Route icon;
    Check want;
  } cases[] = {
      {"png",
       {200, "image/png", encodePNG(120, 120)},
       {"icon", "", checkStatus::warn, "the icon /icon.png is a PNG whose size can't be measured: " + missingSpngError,
        "Install libspng0 with `sudo apt install libspng0`, then check again.", "person"}},
      {"png served as anything",
       {200, "application/octet-stream", encodePNG(120, 120)},
       {"icon", "", checkStatus::warn, "the icon /icon.png is a PNG whose size can't be measured: " + missingSpngError,
        "Install libspng0 with `sudo apt install libspng0`, then check again.", "person"}},
      // The other formats are measured without it.
      {"gif",
       {200, "image/gif", "GIF89a\x00\x02\x00\x02\xF7\x00\x00"s},
       {"icon", "", checkStatus::ok, "icon /icon.png, 512x512"}},
      {"small gif",
       {200, "image/gif", "GIF89a\x78\x00\x78\x00\xF7\x00\x00"s},
       {"icon", "", checkStatus::warn,
        "the icon /icon.png is 120x120, so it looks blurry in Zantrobel; 180 px is the least, 512 px looks sharpest",
        fixFI, "agent"}},
  };
  for (const auto& c : cases) {
    auto d = discoveryOf(head, {{"/manifest.webmanifest", manifest(list)}, {"/icon.png", c.icon}}, missingSpng);
    const Check* icon = find(d.checks, "icon");
    ASSERT_NE(icon, nullptr) << c.name;
    EXPECT_EQ(show(*icon), show(c.want)) << c.name;
  }
}

// Each case leaves the site without an icon and checks which reason is chosen. The SVG case
// includes an icon marked SVG only by its type and one with a blank src. The foreign cases use an
// absolute URL and a protocol-relative one.
TEST(IconCheck, WithoutAnIcon) {
  struct {
    std::string name, head, manifest, want;
  } cases[] = {
      {"nothing", "", "", "neither the web manifest nor an apple-touch-icon names one"},
      {"only SVG", "<link rel=manifest href=/m.json>",
       R"({"icons": [{"src": "/a.svg"}, {"src": "/b", "type": "image/svg+xml"}, {"src": " "}]})",
       "the manifest lists only SVG icons, which Zantrobel can't use"},
      {"manifest icon elsewhere", "<link rel=manifest href=/m.json>",
       R"({"icons": [{"src": "https://cdn.example.com/i.png", "sizes": "512x512"}]})",
       "the manifest's icon https://cdn.example.com/i.png isn't a relative URL"},
      {"touch icon elsewhere", "<link rel=apple-touch-icon href=//cdn.example.com/t.png>", "",
       "the apple-touch-icon //cdn.example.com/t.png isn't a relative URL"},
  };
  for (const auto& c : cases) {
    std::map<std::string, Route> routes;
    // Without a manifest string, no /m.json route exists, so any link to it would get a 404.
    if (!c.manifest.empty()) routes["/m.json"] = manifest(c.manifest);
    auto got = discoveryOf(c.head, routes).checks;
    const Check* icon = find(got, "icon");
    ASSERT_NE(icon, nullptr) << c.name;
    EXPECT_EQ(show(*icon), show(Check{"icon", "", checkStatus::warn,
                                      "Zantrobel shows the app without an icon: " + c.want, fixFI, "agent"}))
        << c.name;
  }
}

// The manifest's only icon is on another host, so the touch icon the app serves is used instead.
// At 180 px it is the smallest size that passes without a warning.
TEST(IconCheck, TouchIconStandsInForAForeignManifestIcon) {
  auto got = discoveryOf("<link rel=manifest href=/m.json><link rel=apple-touch-icon href=/touch.png>",
                         {{"/m.json", manifest(R"({"icons": [{"src": "https://cdn.example.com/i.png"}]})")},
                          {"/touch.png", {200, "image/png", encodePNG(180, 180)}}})
                 .checks;
  EXPECT_EQ(show(*find(got, "icon")),
            show(Check{"icon", "", checkStatus::ok, "icon /touch.png, 180x180 (512 px looks sharpest)"}));
}

TEST(IconCheck, Manifests) {
  const std::string useFix =
      "Link the manifest with a relative URL, such as /manifest.webmanifest, and serve it from the app as JSON.";
  struct {
    std::string name, head;
    std::map<std::string, Route> routes;
    Check want;
  } cases[] = {
      {"another host",
       "<link rel=manifest href=https://cdn.example.com/m.json>",
       {},
       {"manifest", "", checkStatus::warn,
        "the web manifest isn't used: its link, https://cdn.example.com/m.json, isn't a relative URL", useFix,
        "agent"}},
      {"missing",
       "<link rel=manifest href=/m.json>",
       {},
       {"manifest", "", checkStatus::warn, "the web manifest isn't used: GET /m.json: 404 Not Found", useFix, "agent"}},
      {"none linked",
       "",
       {},
       {"manifest", "", checkStatus::warn, "the home page links no web manifest (<link rel=\"manifest\">)",
        "Add <link rel=\"manifest\" href=\"/manifest.webmanifest\"> and serve a manifest with theme_color and a 512 px "
        "PNG in icons, all with relative URLs.",
        "agent"}},
  };
  // Every manifest failure still yields three checks, because the page itself was read.
  for (const auto& c : cases) {
    auto got = discoveryOf(c.head, c.routes).checks;
    ASSERT_EQ(got.size(), 3u) << c.name;
    EXPECT_EQ(show(got[0]), show(c.want)) << c.name;
  }
  // A manifest that isn't JSON is named with its path.
  auto got = discoveryOf("<link rel=manifest href=/m.json>", {{"/m.json", {200, "application/json", "{nope"}}}).checks;
  EXPECT_TRUE(got[0].Message.starts_with("the web manifest isn't used: /m.json isn't JSON: ")) << got[0].Message;
}

// A 500 on / ends discovery, so the only check is the discovery warning and the icon and theme
// checks don't run.
TEST(IconCheck, DiscoveryThatCantReadThePage) {
  TestApp t(routeTable({{"/", {500, "text/plain", "boom"}}}));
  // Uses the default meta client and the real libspng source.
  auto got = discoveryChecks(kName, t.app(), quickClient());
  ASSERT_EQ(got.size(), 1u);
  expectCheck(got[0], Check{"discovery", "", checkStatus::warn,
                            "the connector can't read the home page to find the app's icon and color (GET /: 500 "
                            "Internal Server Error), so Zantrobel lists the app by name only",
                            "The connector reads / from 127.0.0.1 without identity headers, following redirects only "
                            "on 127.0.0.1: answer it with the page, or redirect to a relative path.",
                            "agent"});
}

TEST(IconCheck, ThemeColors) {
  // These are accepted: three or six hex digits, with or without "#", in either case, and padded
  // with spaces that the message keeps.
  for (const char* ok : {"#abc", "abc", "#A0B1C2", "a0b1c2", " #fff "}) {
    // Only the colour varies between these site manifests.
    SiteManifest site{"Notes", "notes", std::nullopt, std::string(ok), 1};
    EXPECT_EQ(show(themeCheck(site)), show(Check{"theme-color", "", checkStatus::ok, std::string("theme color ") + ok}))
        << ok;
  }
  const std::string fixFT =
      "Add \"theme_color\": \"#rrggbb\" to the web manifest, or <meta name=\"theme-color\" content=\"#rrggbb\"> to the "
      "home page.";
  // These are rejected: a colour name, four or seven digits, a CSS function and a doubled "#",
  // each quoted in the message.
  for (const char* bad : {"red", "#abcd", "#abcdef0", "rgb(0,0,0)", "##abc"}) {
    SiteManifest site{"Notes", "notes", std::nullopt, std::string(bad), 1};
    EXPECT_EQ(show(themeCheck(site)),
              show(Check{"theme-color", "", checkStatus::warn,
                         "the theme color \"" + std::string(bad) +
                             "\" isn't #rgb or #rrggbb, the forms Zantrobel reads, so it uses its own",
                         fixFT, "agent"}))
        << bad;
  }
  // Without a colour, the message names both places a colour can come from.
  EXPECT_EQ(themeCheck(SiteManifest{"Notes", "notes", std::nullopt, std::nullopt, 1}).Message,
            "the app has no theme color, in the manifest's theme_color or a <meta name=\"theme-color\">, so Zantrobel "
            "uses its own");

  // The manifest's colour wins over the page's.
  auto got = discoveryOf("<link rel=manifest href=/m.json><meta name=theme-color content=red>",
                         {{"/m.json", manifest(R"({"theme_color": "#123456"})")}})
                 .checks;
  EXPECT_EQ(find(got, "theme-color")->Message, "theme color #123456");
}

}  // namespace
}  // namespace connector
