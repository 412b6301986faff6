/*
 * Tests the site-manifest discovery from the bottom up: the HTML scan for link and meta tags, the
 * icon size and choice rules, the strict reading of a web manifest, same-origin resolution of
 * links, and then the whole discovery against a fake app. The fake app stands in for the
 * transport, so each request the metaClient sends is checked there for its body limit and
 * deadline. Redirects, 404s and refused connections come from a map of URLs to answers. Every test
 * is table-driven, with each row's name traced so that a failure names its row.
 */
#include "connector/serving/meta.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace connector {
namespace {

// Each row gives a page and the three values parsePage must report; an empty string in want means
// that tag must not be found. The rows pin the rules: rel is split on any white space, Unicode
// included, and compared without case; whitespace-only values are skipped so a later tag can still
// win; values are trimmed; and a tag left open at the end of the input counts for nothing.
TEST(MetaParsePage, FindsTheFirstOfEachTag) {
  struct Case {
    const char* name;
    std::string html;
    pageInfo want;
  } cases[] = {
      {"nothing", "<html><head><title>x</title></head><body>hi</body></html>", {}},
      {"all three",
       R"(<link rel="manifest" href="/app.webmanifest"><link rel="apple-touch-icon" href="/t.png">)"
       R"(<meta name="theme-color" content="#112233">)",
       {"/app.webmanifest", "/t.png", "#112233"}},
      {"first wins",
       R"(<link rel=manifest href=/a.json><link rel=manifest href=/b.json>)"
       R"(<meta name=theme-color content=red><meta name=theme-color content=blue>)",
       {"/a.json", "", "red"}},
      {"rel words in any case, one link for both",
       "<link rel=\"ICON\tApple-Touch-Icon  Manifest\" href=\"/both\">",
       {"/both", "/both", ""}},
      {"empty hrefs and contents leave room for later tags",
       R"(<link rel=manifest href="  "><link rel=manifest href=" /m.json ">)"
       R"(<meta name=theme-color content=" "><meta name="Theme-Color" content="  #123456 ">)",
       {"/m.json", "", "#123456"}},
      {"upper-case tags and attributes, self-closing",
       R"(<LINK REL="manifest" HREF="/up.json"/>)",
       {"/up.json", "", ""}},
      {"repeated attribute keeps the first", R"(<link rel=manifest href=/first href=/second>)", {"/first", "", ""}},
      {"character references are decoded",
       R"(<link rel=manifest href="/m.json?a=1&amp;b=2&#x26;c">)",
       {"/m.json?a=1&b=2&c", "", ""}},
      {"quoted '>' stays inside the value", R"(<link title="a>b" rel='manifest' href="/q.json">)", {"/q.json", "", ""}},
      {"comments, declarations and raw text hide tags",
       "<!DOCTYPE html><!-- <link rel=manifest href=/c1> --><!--><link rel=manifest href=/ok1>"
       "<script>var s = '<link rel=manifest href=/s1>';</script>"
       "<style>/* <meta name=theme-color content=red> */</style>"
       "<title><link rel=apple-touch-icon href=/t1></title>"
       "<textarea><link rel=apple-touch-icon href=/t2></TEXTAREA >"
       "<link rel=apple-touch-icon href=/ok2>",
       {"/ok1", "/ok2", ""}},
      {"a script's escaped inner script",
       "<script><!-- <script></script> <link rel=manifest href=/hidden> --></script><link rel=manifest href=/seen>",
       {"/seen", "", ""}},
      {"a tag cut off by the end of the input counts for nothing",
       R"(<meta name=theme-color content=red><link rel=manifest href="/cut)",
       {"", "", "red"}},
      {"links in the body count too",
       "<body><div><p><link rel=manifest href=/late></p></div></body>",
       {"/late", "", ""}},
      {"unicode space and case in rel",
       "<link rel=\"\xC2\xA0MANIFEST\xE2\x80\x83\" href=/u.json>",
       {"/u.json", "", ""}},
  };
  // Comparing field by field makes the failure message name the one field that differs, instead of
  // two whole pageInfo values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pageInfo got = parsePage(c.html);
    EXPECT_EQ(got.Manifest, c.want.Manifest);
    EXPECT_EQ(got.TouchIcon, c.want.TouchIcon);
    EXPECT_EQ(got.ThemeColor, c.want.ThemeColor);
  }
}

// A megabyte of unclosed elements makes a tree builder take minutes or run out of stack; many
// small comments or scripts must not make the scan quadratic either. The bound is loose on
// purpose (a loaded two-core machine with sanitizers): it tells linear from quadratic, nothing finer.
TEST(MetaParsePage, PathologicalPagesAreReadQuickly) {
  // Each unit is repeated until the page is at least maxMetaBody long, so the manifest link sits
  // just past a megabyte of nesting, empty comments, dashes inside comments, empty scripts or a
  // quoted '>'. parsePage is called directly, so no body limit hides the link placed after the
  // filler.
  for (std::string unit :
       {"<div>", "<b>", "<i><b>", "<table>", "<!---->", "<!-- -- -->", "<script></script>", "<a x='>'>"}) {
    SCOPED_TRACE(unit);
    std::string html;
    while (html.size() < maxMetaBody) html += unit;
    html += "<link rel=manifest href=/deep.json>";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(parsePage(html).Manifest, "/deep.json");
    // Twenty seconds is far above a linear scan of about a megabyte, yet well below what a
    // quadratic scan of the same input would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

// Only the width before 'x' counts, so "512x" gives 512. A leading '+' is accepted, a '-' gives
// nothing, and a width too large for int64 is dropped, so in the last row the 16 wins.
TEST(MetaIcons, LargestSize) {
  struct Case {
    const char* sizes;
    int64_t want;
  } cases[] = {
      {"", 0},           {"any", 0},
      {"192x192", 192},  {"192x192 512x512", 512},
      {"512X512", 512},  {"  48x48\t96x96 ", 96},
      {"x512 abcx1", 0}, {"+64x64", 64},
      {"-64x64", 0},     {"0x0", 0},
      {"512x", 512},     {"99999999999999999999x1 16x16", 16},
  };
  for (const auto& c : cases) EXPECT_EQ(largestSize(c.sizes), c.want) << c.sizes;
}

// Distance is measured from 512. In the 256/768 row both are 256 away, so the larger one wins. In
// the 1024/192 row, 192 is 320 away and 1024 is 512 away, so 192 wins. 500 and 524 are both 12
// away, so 524 wins.
TEST(MetaIcons, BestIcon) {
  struct Case {
    const char* name;
    std::vector<manifestIcon> icons;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"512 beats 192", {{"a.png", "192x192", ""}, {"b.png", "512x512", ""}}, "b.png"},
      {"768 beats 256", {{"a.png", "256x256", ""}, {"b.png", "768x768", ""}}, "b.png"},
      {"192 beats 1024", {{"a.png", "1024x1024", ""}, {"b.png", "192x192", ""}}, "b.png"},
      {"a tie keeps the earlier", {{"a.png", "192x192", ""}, {"b.png", "192x192", ""}}, "a.png"},
      {"above wins over below at the same distance", {{"a.png", "500x500", ""}, {"b.png", "524x524", ""}}, "b.png"},
      {"an icon without sizes when it is the only one", {{" only.png ", "", ""}}, "only.png"},
      {"SVG by type or name is skipped, as is an empty src",
       {{"a.svg", "512x512", ""},
        {"b", "512x512", "image/svg+xml"},
        {"C.SVG?v=1", "512x512", ""},
        {"  ", "512x512", ""},
        {"d.png", "16x16", ""}},
       "d.png"},
      {"only SVG", {{"a.svg", "any", "image/svg+xml"}}, ""},
      {"an absurd size doesn't win",
       {{"a.png", "9223372036854775807x9223372036854775807", ""}, {"b.png", "64x64", ""}},
       "b.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((webManifest{"", c.icons}.bestIcon()), c.want);
  }
}

// Hostile manifests: every one is an error value naming what is wrong, never an exception.
TEST(MetaWebManifest, HostileManifestsAreErrors) {
  // Each err is a prefix of the expected message, so any detail the parser appends after it
  // doesn't matter.
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {R"({"icons":[{"src":"/i.png","sizes":1e999999}]})", "invalid JSON: number overflow parsing '1e999999'"},
      {R"({"theme_color":-1e400})", "invalid JSON: number overflow parsing '-1e400'"},
      {"{\"icons\":" + std::string(1001, '['), "invalid JSON: nested more than 1000 levels deep"},
      {"{\"theme_color\":\"\xff\"}", "invalid JSON: parse error"},
      {"{\"icons\":[{\"src\":\"\xc3(\"}]}", "invalid JSON: parse error"},
      {"[]", "json: cannot unmarshal array into value of type webManifest"},
      {R"("manifest")", "json: cannot unmarshal string into value of type webManifest"},
      {R"({"theme_color":255})", "json: cannot unmarshal number 255 into field theme_color of type string"},
      {R"({"icons":{}})", "json: cannot unmarshal object into field icons of type list"},
      {R"({"icons":["/i.png"]})", "json: cannot unmarshal string into field icons of type manifestIcon"},
      {R"({"icons":[{"src":7}]})", "json: cannot unmarshal number 7 into field icons.src of type string"},
      {R"({"icons":[{"sizes":512}]})", "json: cannot unmarshal number 512 into field icons.sizes of type string"},
      {R"({"icons":[{"type":["image/png"]}]})", "json: cannot unmarshal array into field icons.type of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    // Starting from a success value means ASSERT_FALSE can only pass if parseWebManifest itself
    // returned an error, and EXPECT_NO_THROW catches an exception escaping instead.
    base::Result<webManifest> m = webManifest{};
    EXPECT_NO_THROW(m = parseWebManifest(c.text));
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message().starts_with(c.err)) << m.error().message();
  }
  // A JSON null is the one non-object input that parses, as a manifest with no icons.
  auto empty = parseWebManifest("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Icons.empty());
}

// A fragment is dropped, and an empty query ("a.png?") leaves no '?' behind. A space is escaped to
// %20 while %2F stays escaped rather than becoming a slash. The scheme is compared without case. A
// different scheme, host name or port gives none, as do a bad escape and a control character.
// "/.//evil.example" gives none because removing the dot segment leaves a path starting with "//",
// which reads as another host.
TEST(MetaURLs, SameOriginPath) {
  struct Case {
    const char* base;
    const char* ref;
    std::optional<std::string> want;
  } cases[] = {
      {"http://127.0.0.1:3000/static/app.webmanifest", "icons/a.png?v=2", "/static/icons/a.png?v=2"},
      {"http://127.0.0.1:3000/static/app.webmanifest", "../i.png#frag", "/i.png"},
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3000/abs.png", "/abs.png"},
      {"http://127.0.0.1:3000/", "HTTP://127.0.0.1:3000/abs.png", "/abs.png"},
      {"http://127.0.0.1:3000/", "//127.0.0.1:3000/net.png", "/net.png"},
      {"http://127.0.0.1:3000/", "?only=query", "/?only=query"},
      {"http://127.0.0.1:3000/", "a.png?", "/a.png"},
      {"http://127.0.0.1:3000/", "my icon.png", "/my%20icon.png"},
      {"http://127.0.0.1:3000/", "/a%2Fb.png", "/a%2Fb.png"},
      {"http://127.0.0.1:3000/", "https://127.0.0.1:3000/x.png", std::nullopt},
      {"http://127.0.0.1:3000/", "http://localhost:3000/x.png", std::nullopt},
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3001/x.png", std::nullopt},
      {"http://127.0.0.1:3000/", "//evil.example/x.png", std::nullopt},
      {"http://127.0.0.1:3000/", "/.//evil.example/x.png", std::nullopt},
      {"http://127.0.0.1:3000/", "/bad%zz", std::nullopt},
      {"http://127.0.0.1:3000/", "/a\nb.png", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOriginPath(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

// An app on 127.0.0.1:3000 whose answers come from a table; anything else is a 404.
struct fakeApp {
  std::map<std::string, metaAnswer> pages;
  // Every URL the transport was asked for, in order; the redirect test counts these.
  std::vector<std::string> requested;
  // When set, every request fails with this error before the table is consulted, as a refused
  // connection would.
  std::optional<base::Error> down;

  // The lambda captures this, so the fakeApp must outlive every client it hands out; each test
  // keeps it on the stack for the whole case.
  metaClient client() {
    return metaClient(
        [this](const base::Context& ctx, const std::string& url, size_t maxBody) -> base::Result<metaAnswer> {
          requested.push_back(url);
          // Every request must ask for exactly maxMetaBody and carry a deadline no more than 5 s
          // away, as metaClient promises for each exchange.
          EXPECT_EQ(maxBody, maxMetaBody);
          auto deadline = ctx.deadline();
          EXPECT_TRUE(deadline && *deadline <= base::Clock::now() + std::chrono::seconds(5));
          if (down) return base::fail(*down);
          auto it = pages.find(url);
          // An unknown URL answers as a 404 with a body, so a missing manifest surfaces through
          // fetch's status error.
          if (it == pages.end()) return metaAnswer{404, "Not Found", "", "404 page not found\n"};
          return it->second;
        });
  }
};

metaAnswer ok(std::string body) { return {200, "OK", "", std::move(body)}; }
metaAnswer redirect(std::string to) { return {302, "Found", std::move(to), ""}; }

// The home page's address, with the slash that discover adds to an upstream given without one.
const std::string kPage = "http://127.0.0.1:3000/";
const App kApp{"Notes", "notes", 3000};

// Each case runs both fetchSiteManifest and discover on the same fake app. The manifest's theme
// colour is kept as stated (" #abcdef") while the page's is trimmed (" #123456 " becomes
// "#123456"). A manifest icon resolves against the manifest's own URL, so "icons/a.png?v=2" under
// /static/app.webmanifest gives /static/icons/a.png?v=2. An off-origin icon falls back to the
// touch icon without any manifest error.
TEST(MetaDiscover, SiteManifests) {
  struct Case {
    const char* name;
    std::map<std::string, metaAnswer> pages;
    std::string want;             // the site manifest, compact
    std::string wantManifestErr;  // "" when the manifest was read or not linked
  } cases[] = {
      {"a page without any of the tags",
       {{kPage, ok("<p>hello</p>")}},
       R"({"name":"Notes","slug":"notes","icon":null,"themeColor":null,"version":1})",
       ""},
      {"a manifest's best icon and colour win over the page's",
       {{kPage, ok(R"(<link rel=manifest href="/static/app.webmanifest"><link rel=apple-touch-icon href=/t.png>)"
                   R"(<meta name=theme-color content="  #123456 ">)")},
        {kPage + "static/app.webmanifest",
         ok(R"({"theme_color":" #abcdef","icons":[{"src":"icons/s.png","sizes":"192x192"},)"
            R"({"src":"icons/a.png?v=2","sizes":"512x512","type":"image/png"}]})")}},
       R"({"name":"Notes","slug":"notes","icon":"/static/icons/a.png?v=2","themeColor":" #abcdef","version":1})",
       ""},
      {"the page's colour when the manifest has none",
       {{kPage, ok(R"(<link rel=manifest href=m.json><meta name=theme-color content=" #123456 ">)")},
        {kPage + "m.json", ok(R"({"name":"x","icons":[]})")}},
       R"({"name":"Notes","slug":"notes","icon":null,"themeColor":"#123456","version":1})",
       ""},
      {"an absolute link on the same host and port is read",
       {{kPage, ok(R"(<link rel=manifest href="http://127.0.0.1:3000/m.json">)")},
        {kPage + "m.json", ok(R"({"icons":[{"src":"/i.png"}]})")}},
       R"({"name":"Notes","slug":"notes","icon":"/i.png","themeColor":null,"version":1})",
       ""},
      {"a manifest on localhost is refused and the touch icon used",
       {{kPage,
         ok(R"(<link rel=manifest href="http://localhost:3000/m.json"><link rel=apple-touch-icon href=t.png>)")}},
       R"({"name":"Notes","slug":"notes","icon":"/t.png","themeColor":null,"version":1})",
       "its link, http://localhost:3000/m.json, isn't a relative URL"},
      {"a manifest on another port is refused",
       {{kPage, ok(R"(<link rel=manifest href="//127.0.0.1:4000/m.json">)")}},
       R"({"name":"Notes","slug":"notes","icon":null,"themeColor":null,"version":1})",
       "its link, //127.0.0.1:4000/m.json, isn't a relative URL"},
      {"only an SVG icon, so the touch icon",
       {{kPage, ok(R"(<link rel=manifest href=/m.json><link rel=apple-touch-icon href="/apple.png?x=1">)")},
        {kPage + "m.json", ok(R"({"icons":[{"src":"/i.svg","sizes":"any"}]})")}},
       R"({"name":"Notes","slug":"notes","icon":"/apple.png?x=1","themeColor":null,"version":1})",
       ""},
      {"a manifest icon on a CDN gives way to the touch icon",
       {{kPage, ok(R"(<link rel=manifest href=/m.json><link rel=apple-touch-icon href="/apple.png">)")},
        {kPage + "m.json", ok(R"({"icons":[{"src":"https://cdn.example/i.png","sizes":"512x512"}]})")}},
       R"({"name":"Notes","slug":"notes","icon":"/apple.png","themeColor":null,"version":1})",
       ""},
      {"a missing manifest",
       {{kPage, ok(R"(<link rel=manifest href=/gone.json><meta name=theme-color content=red>)")}},
       R"({"name":"Notes","slug":"notes","icon":null,"themeColor":"red","version":1})",
       "GET /gone.json: 404 Not Found"},
      {"a manifest that isn't JSON",
       {{kPage, ok(R"(<link rel=manifest href=/m.json>)")}, {kPage + "m.json", ok("<html>oops</html>")}},
       R"({"name":"Notes","slug":"notes","icon":null,"themeColor":null,"version":1})",
       "/m.json isn't JSON: "},
      {"a manifest of the wrong shape",
       {{kPage, ok(R"(<link rel=manifest href=/m.json>)")}, {kPage + "m.json", ok(R"({"icons":"icon.png"})")}},
       R"({"name":"Notes","slug":"notes","icon":null,"themeColor":null,"version":1})",
       "/m.json isn't JSON: "},
      {"a manifest with a number too large for a double",
       {{kPage, ok(R"(<link rel=manifest href=/m.json><link rel=apple-touch-icon href=/t.png>)")},
        {kPage + "m.json", ok(R"({"icons":[{"src":"/i.png","sizes":1e999999}]})")}},
       R"({"name":"Notes","slug":"notes","icon":"/t.png","themeColor":null,"version":1})",
       "/m.json isn't JSON: invalid JSON: number overflow parsing '1e999999'"},
      {"a redirect on the same host is followed",
       {{kPage, redirect("/home")}, {kPage + "home", ok(R"(<link rel=apple-touch-icon href=t.png>)")}},
       R"({"name":"Notes","slug":"notes","icon":"/t.png","themeColor":null,"version":1})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeApp app{c.pages};
    // A manifest that can't be used never makes the status fail; only the page can.
    auto [sm, st] = fetchSiteManifest(base::Context::background(), app.client(), "http://127.0.0.1:3000", kApp);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(base::encodeCompact(sm.toJSON()), c.want);

    auto d = discover(base::Context::background(), app.client(), "http://127.0.0.1:3000");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->pageURL, kPage);
    // When the manifest is refused or unreadable, discovery keeps neither the manifest nor its
    // URL, only the reason.
    if (c.wantManifestErr.empty()) {
      EXPECT_FALSE(d->manifestErr) << d->manifestErr->message();
    } else {
      ASSERT_TRUE(d->manifestErr);
      EXPECT_TRUE(d->manifestErr->message().starts_with(c.wantManifestErr)) << d->manifestErr->message();
      EXPECT_FALSE(d->manifest);
      EXPECT_EQ(d->manifestURL, "");
    }
  }
}

TEST(MetaDiscover, PageFailuresGiveThePlainManifest) {
  // Builds kPage -> /r1 -> ... -> /r<hops>, with only the last page answering 200. chain(3) needs
  // four requests and three redirects; chain(4) would need a fourth redirect.
  auto chain = [](int hops) {
    std::map<std::string, metaAnswer> pages;
    for (int i = 0; i < hops; ++i)
      pages[i == 0 ? kPage : kPage + "r" + std::to_string(i)] = redirect("/r" + std::to_string(i + 1));
    pages[kPage + "r" + std::to_string(hops)] = ok("<meta name=theme-color content=red>");
    return pages;
  };
  struct Case {
    const char* name;
    std::map<std::string, metaAnswer> pages;
    std::optional<std::string> down;
    std::string wantErr;  // "" when the page is read
  } cases[] = {
      {"three redirects are followed", chain(3), {}, ""},
      {"a fourth redirect fails", chain(4), {}, "Get \"/r4\": redirect leaves the app"},
      {"a redirect to localhost fails",
       {{kPage, redirect("http://localhost:3000/")}},
       {},
       "Get \"http://localhost:3000/\": redirect leaves the app"},
      {"a redirect to another port of 127.0.0.1 is followed",
       {{kPage, redirect("http://127.0.0.1:4000/x")}, {"http://127.0.0.1:4000/x", ok("")}},
       {},
       ""},
      {"a server error", {{kPage, {500, "Internal Server Error", "", "boom"}}}, {}, "GET /: 500 Internal Server Error"},
      {"a status line's own text", {{kPage, {503, "", "", ""}}}, {}, "GET /: 503 Service Unavailable"},
      {"no answer", {}, "connection refused", "Get \"http://127.0.0.1:3000/\": connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeApp app{c.pages};
    if (c.down) app.down = base::Error(*c.down);
    auto [sm, st] = fetchSiteManifest(base::Context::background(), app.client(), "http://127.0.0.1:3000", kApp);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.wantErr);
    // On a page failure the manifest has no icon or colour, even when an earlier hop had answered.
    EXPECT_EQ(sm, (SiteManifest{"Notes", "notes", std::nullopt, std::nullopt, 1}));
  }

  // The page and /r1 to /r3 are requested; the redirect to /r4 is refused before it is sent, so
  // exactly four requests reach the app.
  fakeApp four{chain(4)};
  (void)fetchSiteManifest(base::Context::background(), four.client(), "http://127.0.0.1:3000", kApp);
  EXPECT_EQ(four.requested.size(), 4u);  // the fourth redirect is never sent
}

TEST(MetaDiscover, ReadsAtMostAMegabyte) {
  // The filler puts the tag's start 100 bytes before the limit in the third row and 100 bytes past
  // it in the second. In the third row the quoted value runs over the limit, so the cut leaves the
  // tag unfinished.
  std::string filler(maxMetaBody - 100, ' ');
  struct Case {
    const char* name;
    std::string page;
    std::string wantTheme;
  } cases[] = {
      {"a tag in the first megabyte", "<meta name=theme-color content=red>" + filler + std::string(2 << 20, ' '),
       "red"},
      {"a tag after it", filler + std::string(200, ' ') + "<meta name=theme-color content=red>", ""},
      {"a tag cut by the limit", filler + "<meta name=theme-color content=\"red" + std::string(200, ' ') + "\">", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The transport is asked for at most a megabyte; a page it returns whole is still cut there.
    fakeApp app{{{kPage, ok(c.page)}}};
    auto d = discover(base::Context::background(), app.client(), "http://127.0.0.1:3000");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->page.ThemeColor, c.wantTheme);
  }
}

}  // namespace
}  // namespace connector
