/*
 * Tests for the page checks. The network tests start a TestApp, either from a route table or from
 * a handler lambda, and call fetchHome or readStylesheets against it with quickClient. Most
 * expectations compare whole findings through show(), so any difference in id, status, message,
 * fix or actor fails the test with both texts in the output. The layout, pattern and per-check
 * tests call the pure functions on literal text.
 */
#include "connector/checks/pagecheck.hpp"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "connector/checks/check_testing.hpp"

namespace connector {
namespace {

// A Content-Type with a parameter: the media type is compared without it, so this counts as
// text/html.
const std::string html = "text/html; charset=utf-8";
// A minimal page with no viewport, safe-area mark, password field or localhost URL, used as a
// neutral body.
const std::string page = "<!doctype html><title>Notes</title>";

// Joins the shown findings one per line, so a whole list is compared as one string and a mismatch
// prints every finding.
std::string showAll(const std::vector<Check>& cs) {
  std::string out;
  for (const auto& c : cs) out += show(c) + "\n";
  return out;
}

// Builds the Check that finding() is expected to produce, with the second constructor argument
// left empty.
Check expected(std::string id, checkStatus status, std::string message, std::string fix = "", std::string actor = "") {
  return Check(std::move(id), "", status, std::move(message), std::move(fix), std::move(actor));
}

// Cases cover both separators, any letter case and spaces around "=", empty pieces (",,;"), a key
// without "=", and a value that only starts with "cover".
TEST(PageCheck, CoversScreen) {
  struct {
    std::string viewport;
    bool want;
  } cases[] = {
      {"width=device-width, initial-scale=1, viewport-fit=cover", true},
      {"width=device-width; initial-scale=1; VIEWPORT-FIT = COVER", true},
      {"viewport-fit=cover", true},
      {",,;viewport-fit=cover;;", true},
      {"width=device-width, initial-scale=1", false},
      {"viewport-fit=contain", false},
      {"viewport-fit", false},
      {"viewport-fit=cover=1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(coversScreen(c.viewport), c.want) << c.viewport;
}

TEST(PageCheck, Patterns) {
  struct {
    // A reference is enough because each pattern lives in a function-local static for the rest of
    // the program.
    const re2::RE2& re;
    std::string text;
    bool want;
  } cases[] = {
      {overscrollNone(), "html, body { margin: 0; overscroll-behavior: none; }", true},
      {overscrollNone(), "body{overscroll-behavior-y:none}", true},
      {overscrollNone(), ":root { OVERSCROLL-BEHAVIOR: NONE }", true},
      {overscrollNone(), "body.app { overscroll-behavior : none }", true},
      {overscrollNone(), "<body class=\"x\" style=\"overscroll-behavior: none\">", true},
      {overscrollNone(), "<html style='color: red; overscroll-behavior-y: none'>", true},
      {overscrollNone(), ".list { overscroll-behavior: none }", false},
      {overscrollNone(), "body { overscroll-behavior: contain }", false},
      {overscrollNone(), "body { overscroll-behavior-x: none }", false},
      {overscrollNone(), "<div style=\"overscroll-behavior: none\">", false},
      {passwordField(), "<input type=\"password\" name=\"pw\">", true},
      {passwordField(), "<INPUT name=pw TYPE = password>", true},
      {passwordField(), "<input type='password'>", true},
      {passwordField(), "<input type=\"passwords\">", false},
      {passwordField(), "<input name=\"password\">", false},
      {passwordField(), "<inputs type=\"password\">", false},
      {localURL(), "fetch('http://localhost:3000/api')", true},
      {localURL(), "new WebSocket(\"WS://127.0.0.1/live\")", true},
      {localURL(), "https://0.0.0.0:8080", true},
      {localURL(), "http://[::1]:5173/", true},
      {localURL(), "http://localhost.example.com/", true},  // matched, then judged by its host
      {localURL(), "ftp://localhost/", false},
      {localURL(), "http://127.0.0.2/", false},
      {localURL(), "xhttp://localhost/", false},
      {localURL(), "http://example.com/localhost", false},
  };
  // This is the same unanchored search that matches() runs in the checks.
  for (const auto& c : cases)
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, c.re), c.want) << c.re.pattern() << " on " << c.text;
}

TEST(PageCheck, Origins) {
  EXPECT_EQ(homeURL(3000, ""), "http://127.0.0.1:3000/");
  // kName is the tailnet name that the helpers supply; the home URL for it uses https with no
  // port.
  EXPECT_EQ(homeURL(3000, kName), "https://notes.example.ts.net/");
  EXPECT_EQ(origin("HTTPS://Notes.Example.TS.net/a?b"), "https://notes.example.ts.net:443");
  EXPECT_EQ(origin("http://127.0.0.1:3000/"), "http://127.0.0.1:3000");
  EXPECT_EQ(origin("http://[::1]/"), "http://::1:80");
  EXPECT_EQ(origin("ws://x/"), "ws://x:");
  EXPECT_TRUE(isLocalHost("LocalHost"));
  EXPECT_TRUE(isLocalHost("::1"));
  EXPECT_FALSE(isLocalHost("127.0.0.2"));
}

// "/" maps to n = 0, and "/rK" to K through stoi of everything after "/r". Every n below the limit
// redirects to the next one.
TEST(PageCheck, RedirectChains) {
  // "/" and then /r1 ... /rN each redirect once more; /r<limit> is the page.
  auto chain = [](int limit) {
    return [limit](httpx::ResponseWriter& w, httpx::Request& r) {
      int n = r.target == "/" ? 0 : std::stoi(r.target.substr(2));
      if (n < limit) {
        w.header().set("Location", "/r" + std::to_string(n + 1));
        return answer(w, 302);
      }
      w.header().set("Content-Type", "text/html");
      answer(w, 200, "<p>here</p>");
    };
  };
  // Ten redirects ("/" through /r9) reach the page at /r10, which is exactly maxRedirects, so the
  // walk succeeds.
  TestApp ten(chain(10));
  auto got = fetchHome(kName, ten.app("amelie@example.com"), quickClient());
  EXPECT_EQ(showAll(got.findings),
            show(expected("redirect", checkStatus::ok, "GET / redirects to /r10, on the app's own host")) + "\n");
  EXPECT_EQ(got.page.value_or("none"), "https://notes.example.ts.net/r10");
  EXPECT_EQ(got.body.value_or("none"), "<p>here</p>");
  // The ten redirecting requests plus the final page make eleven requests.
  EXPECT_EQ(ten.seen().size(), 11u);

  // Here /r10 redirects again. The eleventh Location fails on the limit and /r11 is never asked
  // for, so the count stays at eleven.
  TestApp eleven(chain(11));
  got = fetchHome(kName, eleven.app("amelie@example.com"), quickClient());
  EXPECT_EQ(showAll(got.findings), show(expected("redirect", checkStatus::fail, "GET / redirects more than 10 times",
                                                 "Make / lead to a page in a redirect or two.", "agent")) +
                                       "\n");
  EXPECT_FALSE(got.page);
  EXPECT_EQ(eleven.seen().size(), 11u) << "the eleventh redirect isn't followed";
}

// Each case redirects "/" once. The cases cover each branch of redirectCheck, in its order:
// loopback, same name over another scheme, another site with its query dropped from the message,
// and a Location that doesn't resolve, which is quoted.
TEST(PageCheck, RedirectTargets) {
  const std::string local = "Redirect to a relative path, such as /app, or build the URL from the request's Host.";
  struct {
    std::string location, host, message, fix;
  } cases[] = {
      {"http://localhost:3000/", kName,
       "GET / redirects to http://localhost:3000/, which on the phone is the phone itself", local},
      {"http://[::1]:3000/x", "", "GET / redirects to http://[::1]:3000/x, which on the phone is the phone itself",
       local},
      {"http://notes.example.ts.net/app", kName,
       "GET / redirects to http://notes.example.ts.net/app, but the app's node serves only "
       "https://notes.example.ts.net/",
       "Redirect to a relative path, such as /app, or trust X-Forwarded-Proto from 127.0.0.1 (in Express, "
       "app.set('trust "
       "proxy', 'loopback'))."},
      {"https://accounts.example.com/login?next=%2F", kName,
       "GET / redirects to https://accounts.example.com/login, another website, which Zantrobel opens in a browser "
       "that "
       "doesn't come back to the app",
       "Keep / on the app. If this is a sign-in, drop it: the connector already says who is calling in the "
       "Zantrobel-User-Id header."},
      {"http://[bad/", kName, "GET / redirects to \"http://[bad/\", which isn't a URL",
       "Redirect to a relative path, such as /app."},
  };
  for (const auto& c : cases) {
    TestApp t(routeTable({{"/", redirectTo(c.location)}}));
    auto got = fetchHome(c.host, t.app("amelie@example.com"), quickClient());
    EXPECT_EQ(showAll(got.findings), show(expected("redirect", checkStatus::fail, c.message, c.fix, "agent")) + "\n")
        << c.location;
    EXPECT_FALSE(got.page);
  }
}

TEST(PageCheck, FinalAnswers) {
  // A copy of the owner note, spelled out so that a change to it shows here.
  const std::string ownerNote =
      ". The owner isn't known yet (the connector reports it once the app's node logs in), so this asked without the "
      "identity headers the phone's requests carry; an app that wants them on / answers so too";
  const std::string mustLead = "Zantrobel opens the app at /, so / must lead to a page.";
  struct {
    std::string name;
    Route route;
    std::string host, owner;
    std::vector<Check> want;
    bool page;
  } cases[] = {
      {"html", {200, html, page}, kName, "amelie@example.com", {}, true},
      {"sniffed html", {200, "", "  <!DOCTYPE html><p>x"}, kName, "", {}, true},
      {"xhtml", {200, "application/xhtml+xml", page}, kName, "", {}, true},
      {"json",
       {200, "application/json", "{}"},
       kName,
       "",
       {expected("home-page", checkStatus::warn,
                 "the home page, /, is application/json, not HTML, so its layout wasn't checked",
                 "Zantrobel opens the app at /, so / should lead to a web page.", "agent")},
       false},
      {"no valid type",
       {200, "html", "<p>"},
       kName,
       "",
       {expected("home-page", checkStatus::warn, "the home page, /, is html, not HTML, so its layout wasn't checked",
                 "Zantrobel opens the app at /, so / should lead to a web page.", "agent")},
       false},
      {"a 3xx without Location",
       {302, html, page},
       kName,
       "amelie@example.com",
       {expected("home-page", checkStatus::fail, "the home page, /, returned 302 Found", mustLead, "agent")},
       false},
      {"401, owner unknown",
       {401, "", ""},
       kName,
       "",
       {expected("home-page", checkStatus::fail, "the home page, /, returned 401 Unauthorized" + ownerNote, mustLead,
                 "agent")},
       false},
      {"401, owner known",
       {401, "", ""},
       kName,
       "amelie@example.com",
       {expected("home-page", checkStatus::fail, "the home page, /, returned 401 Unauthorized", mustLead, "agent")},
       false},
      {"401 without a host",
       {401, "", ""},
       "",
       "",
       {expected("home-page", checkStatus::fail, "the home page, /, returned 401 Unauthorized", mustLead, "agent")},
       false},
  };
  for (const auto& c : cases) {
    TestApp t(routeTable({{"/", c.route}}));
    // The owner of the case is passed to t.app, so an empty string leaves the owner unknown.
    auto got = fetchHome(c.host, t.app(c.owner), quickClient());
    EXPECT_EQ(showAll(got.findings), showAll(c.want)) << c.name;
    EXPECT_EQ(got.page.has_value(), c.page) << c.name;
    EXPECT_EQ(got.body.has_value(), c.page) << c.name;
  }
}

// The handler sleeps 2 s before answering. The expectations need quickClient to give up first, so
// send fails and the finding carries the log fix.
TEST(PageCheck, StalledHome) {
  TestApp t([](httpx::ResponseWriter& w, httpx::Request& r) {
    r.ctx.sleep(std::chrono::seconds(2));
    answer(w, 200);
  });
  auto got = fetchHome(kName, t.app(), quickClient());
  ASSERT_EQ(got.findings.size(), 1u);
  EXPECT_EQ(got.findings[0].ID, "home-page");
  EXPECT_EQ(got.findings[0].Status, checkStatus::fail);
  EXPECT_TRUE(got.findings[0].Message.starts_with("GET / failed: Get \"http://127.0.0.1:")) << got.findings[0].Message;
  EXPECT_EQ(got.findings[0].Fix, "Check the app's own log.");
}

// The status, headers and first bytes arrive, then the handler stalls. This takes the readErr
// branch rather than the send failure.
TEST(PageCheck, PageCutShort) {
  // The head and the start of the page come, then nothing: the page isn't judged on a part of it.
  TestApp t([](httpx::ResponseWriter& w, httpx::Request& r) {
    w.header().set("Content-Type", "text/html");
    w.writeHeader(200);
    (void)w.write("<!doctype html><html><head>");
    (void)w.flush();
    r.ctx.sleep(std::chrono::seconds(2));
  });
  auto got = fetchHome(kName, t.app(), quickClient());
  ASSERT_EQ(got.findings.size(), 1u);
  EXPECT_EQ(got.findings[0].ID, "home-page");
  EXPECT_EQ(got.findings[0].Status, checkStatus::fail);
  EXPECT_TRUE(got.findings[0].Message.starts_with("reading / failed: ")) << got.findings[0].Message;
  EXPECT_FALSE(got.page);

  // Every path is served by the same stalling handler, so /a.css also fails partway, and a partial
  // sheet is recorded as failed.
  auto sheets = readStylesheets(kName, "https://notes.example.ts.net/", {"/a.css"}, t.app(), quickClient());
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_NE(sheets[0].failed, "") << "a stylesheet cut short didn't load";
}

// The markup mixes tag and attribute case, uses unquoted and single-quoted values, adds a second
// viewport meta, an icon link, an empty href, links inside a script and a comment, and a
// duplicated href. The expected lists say which of these count.
TEST(PageCheck, ParseLayout) {
  auto l = parseLayout(
      "<head><META NAME=Viewport content='  width=device-width, viewport-fit=cover '>"
      "<meta name=viewport content='second'>"
      "<link rel='Preload Stylesheet' href=' /a.css '><link rel=icon href=/i.png><link rel=stylesheet href=''>"
      "<script>'<link rel=stylesheet href=/in-script.css>'</script><!-- <link rel=stylesheet href=/c.css> -->"
      "</head><body><div><link rel=stylesheet href=/b.css href=/ignored.css></div>");
  EXPECT_EQ(l.viewport.value_or("none"), "width=device-width, viewport-fit=cover");
  EXPECT_EQ(l.stylesheets, (std::vector<std::string>{"/a.css", "/b.css"}));
  EXPECT_FALSE(parseLayout("<meta name=description content=x>").viewport);
  // A viewport meta with no content still counts as present, with an empty value, which
  // layoutChecks treats differently from no viewport at all.
  EXPECT_EQ(parseLayout("<meta name=viewport>").viewport.value_or("none"), "");
}

TEST(PageCheck, StylesheetsAndSafeArea) {
  TestApp t(routeTable({
      {"/a.css", {200, "text/css", "body { color: red }"}},
      {"/pad.css", {200, "text/css", "body { padding-bottom: env(safe-area-inset-bottom) }"}},
      {"/moved.css", redirectTo("/pad.css")},
  }));
  const App app = t.app("amelie@example.com");
  const std::string home = "https://notes.example.ts.net/";
  // The seven links cover these cases: a same-origin sheet, an off-origin one (skipped without
  // taking a slot), a relative missing one, a redirect that is not followed, a query that is kept,
  // the padded sheet, and a sixth same-origin link that is cut by the limit of five.
  auto sheets = readStylesheets(
      kName, home,
      {"/a.css", "https://cdn.example.com/x.css", "gone.css", "/moved.css", "a.css?v=2", "/pad.css", "/sixth.css"}, app,
      quickClient());
  ASSERT_EQ(sheets.size(), 5u);
  EXPECT_EQ(sheets[0].path, "/a.css");
  EXPECT_EQ(sheets[0].failed, "");
  EXPECT_EQ(sheets[1].path, "/gone.css");
  EXPECT_EQ(sheets[1].failed, "GET returned 404 Not Found");
  EXPECT_EQ(sheets[2].failed, "GET returned 302 Found") << "a redirect isn't followed";
  EXPECT_EQ(sheets[3].path, "/a.css?v=2");
  EXPECT_EQ(sheets[4].path, "/pad.css");
  // Each request reaches the app with the tailnet name as its Host, although the body was read
  // from the app itself.
  for (const auto& r : t.seen()) EXPECT_EQ(r.host, kName) << r.target;

  const std::string viewport = "width=device-width, viewport-fit=cover";
  // Neither the page nor /a.css has the mark, and the failed sheets have no text, so the ok
  // finding names /pad.css, the fifth sheet.
  auto got = layoutChecks(viewport, page, sheets);
  EXPECT_EQ(showAll(got),
            show(expected("viewport", checkStatus::ok, "viewport: " + viewport)) + "\n" +
                show(expected("safe-area", checkStatus::ok, "/pad.css pads with env(safe-area-inset-*)")) + "\n");

  // The only padding is in a sheet that didn't load: the warning names it.
  std::vector<stylesheet> missing = {{"/a.css", "body {}", ""}, {"/pad.css", "", "GET returned 404 Not Found"}};
  expectCheck(
      safeAreaCheck(page, missing),
      expected("safe-area", checkStatus::warn,
               "the home page links the stylesheet /pad.css, which didn't load (GET returned 404 Not Found), so "
               "the page goes without it and its safe-area padding wasn't checked",
               "Serve the stylesheet at /pad.css, or link the path the app serves it at.", "agent"));
  // A mark in the body wins before any failed sheet is looked at.
  expectCheck(safeAreaCheck("<style>body{padding:env(safe-area-inset-left)}</style>", missing),
              expected("safe-area", checkStatus::ok, "the home page pads with env(safe-area-inset-*)"));
  // The mark search is case-sensitive, so upper-case text in a sheet doesn't count as padding.
  EXPECT_EQ(safeAreaCheck(page, {{"/a.css", "SAFE-AREA-INSET", ""}}).Status, checkStatus::warn)
      << "the mark is case-sensitive";
}

// With no viewport, or without viewport-fit=cover, there is a single finding, and the safe-area
// check isn't reached.
TEST(PageCheck, Viewports) {
  auto none = layoutChecks(std::nullopt, page, {});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Status, checkStatus::fail);
  EXPECT_EQ(
      none[0].Message,
      "the home page has no <meta name=\"viewport\">, so the phone lays it out 980 px wide and shrinks it to fit");
  auto plain = layoutChecks("width=device-width, initial-scale=1", page, {});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].Status, checkStatus::warn);
  EXPECT_TRUE(plain[0].Message.starts_with(
      "the viewport (width=device-width, initial-scale=1) doesn't set viewport-fit=cover, so the page stays inside"))
      << plain[0].Message;
}

// A fixed width makes the phone lay the page out that wide and shrink it, whatever else the
// viewport says; the safe-area finding still follows a viewport that covers the screen.
TEST(PageCheck, AFixedWidth) {
  struct Case {
    std::string viewport;
    std::optional<std::string> width;
  };
  // The cases include two widths where the later one wins in each direction, a decimal width
  // followed by units, device-height, a dot with no digits, a bare key, and a key that only ends
  // in "width".
  const std::vector<Case> cases = {
      {"width=1024, viewport-fit=cover", "1024"},
      {"initial-scale=1; WIDTH = 390.5px", "390.5"},
      {"width=device-width, width=800", "800"},  // the later one wins, as in a browser
      {"width=800, width=device-width", std::nullopt},
      {"width=device-width, initial-scale=1, viewport-fit=cover", std::nullopt},
      {"width=device-height", std::nullopt},
      {"width=., initial-scale=1", std::nullopt},
      {"width", std::nullopt},
      {"initial-width=1024", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fixedWidth(c.viewport), c.width) << c.viewport;

  const std::string fix =
      "Set width=device-width in place of the fixed width, as in <meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1, viewport-fit=cover\">, and let the page's layout follow the "
      "screen's width.";
  // The width warns first, and safe-area still follows because the viewport covers the screen.
  auto covers = layoutChecks("width=1024, viewport-fit=cover", page, {});
  ASSERT_EQ(covers.size(), 2u);
  expectCheck(covers[0], expected("viewport", checkStatus::warn,
                                  "the viewport (width=1024, viewport-fit=cover) fixes the width at 1024, so the phone "
                                  "lays the page out 1024 px wide and shrinks it to fit",
                                  fix, "agent"));
  EXPECT_EQ(covers[1].ID, "safe-area");
  // Without viewport-fit=cover, a fixed width gives only its own warning.
  auto inside = layoutChecks("width=600", page, {});
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(
      inside[0].Message,
      "the viewport (width=600) fixes the width at 600, so the phone lays the page out 600 px wide and shrinks it "
      "to fit");
  // A device-width viewport that covers the screen gives ok first.
  EXPECT_EQ(layoutChecks("width=device-width, viewport-fit=cover", page, {})[0].Status, checkStatus::ok);
}

TEST(PageCheck, OverscrollLoginAndLocalURLs) {
  // The body has no match, so the first matching sheet is named by its path.
  EXPECT_EQ(show(overscrollCheck(page, {{"/a.css", "body{overscroll-behavior:none}", ""}})),
            show(expected("overscroll", checkStatus::warn,
                          "/a.css sets overscroll-behavior: none on html or body, so the page doesn't move when pulled "
                          "down at the top",
                          "Remove it: pulling down at the top is how people reach Zantrobel's menu (Reload, Send "
                          "Feedback).",
                          "agent")));
  EXPECT_EQ(overscrollCheck("<body style='overscroll-behavior:none'>", {})->Message.substr(0, 14), "the home page ");
  // show of an empty optional prints "none".
  EXPECT_EQ(show(overscrollCheck(page, {})), "none");

  const std::string loginFix =
      "Zantrobel already says who is calling; drop the login and use Zantrobel-User-Id, the header the connector sends "
      "with each request (Zantrobel-User has the person's name).";
  const std::string tail =
      ", though only people the owner shares the app with reach it, and the connector says who each one is";
  // The query isn't part of the judged path, and the match ignores letter case.
  expectCheck(loginCheck("https://notes.example.ts.net/Account/LogIn?next=/", page),
              expected("login", checkStatus::warn, "GET / redirects to /Account/LogIn, a sign-in page" + tail, loginFix,
                       "agent"));
  expectCheck(loginCheck("https://notes.example.ts.net/", "<form><input type=password></form>"),
              expected("login", checkStatus::warn, "the home page, /, asks for a password" + tail, loginFix, "agent"));
  // A path that names no sign-in, on a page without a password field, gives no finding.
  EXPECT_EQ(show(loginCheck("https://notes.example.ts.net/app", page)), "none");

  // The upper-case host is lowered, a second URL on the same origin is dropped, and the ws origin
  // is added. The expected message leaves out "localhost:3000abc".
  expectCheck(localURLCheck("<script>fetch('http://LOCALHOST:3000/api'); fetch(\"http://localhost:3000/b\");"
                            "new WebSocket(`ws://localhost:3000/live`); x = 'http://localhost:3000abc/'</script>"),
              expected("local-urls", checkStatus::warn,
                       "the home page names http://localhost:3000, ws://localhost:3000, which on the phone means the "
                       "phone itself",
                       "Use relative URLs, such as /api, or build them from location; the page loads from the app's "
                       "tailnet name.",
                       "agent"));
  // A page with no matches gives an ok finding rather than none.
  expectCheck(localURLCheck(page), expected("local-urls", checkStatus::ok, "the home page names no localhost URLs"));
}

}  // namespace
}  // namespace connector
