/*
 * Checks the app's home page as a phone would load it. fetchHome asks the app for "/" through the
 * probe client and follows Location headers while they stay on the home origin. It keeps the final
 * URL and body only for a 2xx HTML answer. parseLayout takes the first viewport meta and the
 * stylesheet links from that body, and readStylesheets resolves those links against the final URL
 * and reads the same-origin ones. layoutChecks, safeAreaCheck, overscrollCheck, loginCheck and
 * localURLCheck turn the body and the read sheets into findings; origin, requestPath and hostName
 * give each step the same view of a URL.
 */
#include "connector/checks/pagecheck.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "connector/checks/finding.hpp"
#include "connector/serving/meta.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/strings.hpp"
#include "internal/httpx/sniff.hpp"

namespace connector {

namespace {

// Appended to a non-2xx home-page failure only when a host is given but the app has no owner yet;
// it begins with ". " because it finishes the sentence of the message it is added to.
constexpr std::string_view ownerUnknown =
    ". The owner isn't known yet (the connector reports it once the app's node logs in), so this asked without the "
    "identity headers the phone's requests carry; an app that wants them on / answers so too";
// The fix text for failures where sending the request or reading the answer's body failed, as
// opposed to the app answering badly.
constexpr std::string_view logFix = "Check the app's own log.";

// ASCII-only lower-casing: bytes outside A-Z, including UTF-8 sequences, pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The path and query a request names ("/" for an empty path), escaped as sent.
std::string requestPath(const urlParts& u) {
  // For example, an empty path with query "a=1" gives "/?a=1", and "/x" with no query gives "/x".
  // A query that is present but empty still adds the "?".
  return (u.path.empty() ? std::string("/") : u.path) + (u.query ? "?" + *u.query : "");
}

// The host name without brackets or port.
std::string hostName(const urlParts& u) {
  std::string_view h = u.host;
  // A bracketed IPv6 literal such as "[::1]" becomes "::1"; any other host is returned as it is.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// The six ASCII whitespace characters, tested without any locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits on runs of whitespace and drops empty fields, so "  preload  stylesheet " gives
// {"preload", "stylesheet"}. The views point into s, so s must outlive the result.
std::vector<std::string_view> fieldsOf(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// An unanchored search, so the pattern may match anywhere in text.
bool matches(const re2::RE2& re, std::string_view text) { return re2::RE2::PartialMatch(text, re); }

// Every match of re in text, in order, as the whole match.
std::vector<std::string_view> allMatches(const re2::RE2& re, std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  re2::StringPiece m;
  // pos may equal text.size() so that an empty match at the very end is still tried once.
  while (pos <= text.size() && re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    out.emplace_back(m.data(), m.size());
    const size_t end = static_cast<size_t>(m.data() - text.data()) + m.size();
    // After an empty match, end equals pos and the search would find the same spot forever, so it
    // steps one byte past it.
    pos = m.empty() ? end + 1 : end;
  }
  return out;
}

}  // namespace

// The pattern has two alternatives. The first is a CSS rule whose selector list is made only of
// html, body or :root, each with an optional .class, #id, :pseudo or [attr] suffix. It must follow
// the start of the text, whitespace or one of { } > / , and the lazy [^}]*? keeps the search
// inside that rule's block. The second is the style attribute of an html or body tag. The property
// may be overscroll-behavior or -y. The -x form fails because a colon must follow at once.
const re2::RE2& overscrollNone() {
  static const re2::RE2 re(
      R"re((?i)(?:(?:^|[\s{}>/,])(?:html|body|:root)(?:[.#:\[][^\s,{]*)?\s*(?:,\s*(?:html|body|:root)(?:[.#:\[][^\s,{]*)?\s*)*\{[^}]*?|<(?:html|body)\b[^>]*?\bstyle\s*=\s*(?:"[^"]*?|'[^']*?))overscroll-behavior(?:-y)?\s*:\s*none\b)re");
  return re;
}

// Case-insensitive. The \b after input rejects "<inputs", and the \b after password rejects
// "passwords". The quote around the value is optional.
const re2::RE2& passwordField() {
  static const re2::RE2 re(R"re((?i)<input\b[^>]*\btype\s*=\s*["']?password\b)re");
  return re;
}

const re2::RE2& localURL() {
  static const re2::RE2 re(
      R"re((?i)\b(?:https?|wss?)://(?:localhost|127\.0\.0\.1|0\.0\.0\.0|\[::1\])(?::\d+)?[^\s"'<>)\x60]*)re");
  return re;
}

std::string homeURL(int64_t port, std::string_view host) {
  if (!host.empty()) return fmt::format("https://{}/", host);
  return fmt::format("http://127.0.0.1:{}/", port);
}

std::string origin(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return "";
  const std::string scheme = lower(u->scheme);
  std::string port;
  // hostPort starts with host, so a ':' right after the host starts the port text.
  if (u->hostPort.size() > u->host.size() && u->hostPort[u->host.size()] == ':')
    port = u->hostPort.substr(u->host.size() + 1);
  if (port.empty()) port = scheme == "http" ? "80" : scheme == "https" ? "443" : "";
  return scheme + "://" + lower(hostName(*u)) + ":" + port;
}

bool isLocalHost(std::string_view host) {
  const std::string h = lower(host);
  return h == "localhost" || h == "127.0.0.1" || h == "0.0.0.0" || h == "::1";
}

// A non-empty Content-Type always wins, so the body is sniffed only when the header is absent or
// empty.
std::string answerMediaType(const httpx::Header& header, std::string_view body) {
  const std::string type = header.get("Content-Type");
  return httpx::parseMediaType(type.empty() ? httpx::sniffContentType(body) : type);
}

homePage fetchHome(std::string_view host, const App& app, const probeClient& client) {
  homePage out;
  // home is derived only from the app's port and the host, and it is also the origin that every
  // redirect must keep.
  const std::string home = homeURL(app.Port, host);
  std::optional<urlParts> cur = parseURL(home);
  if (!cur) {
    out.findings.push_back(
        finding("home-page", checkStatus::fail, fmt::format("the home page's address {} isn't a URL", home)));
    return out;
  }
  // Clears the findings to just c. page and body are still unset here, because they are set only
  // on the final HTML answer.
  auto fail = [&](Check c) {
    out.findings = {std::move(c)};
    return out;
  };
  // redirects counts the Location headers followed so far. Each pass asks the app for cur's path
  // and query only, so cur's scheme and host serve only to resolve and judge the next hop.
  for (int redirects = 0;; ++redirects) {
    const std::string path = requestPath(*cur);
    auto req = appRequest(host, path, app);
    if (!req) return fail(finding("home-page", checkStatus::fail, req.error().message()));
    std::optional<base::Error> readErr;
    // readErr is set when the status and headers came but the body failed to read. A page cut
    // short is reported as a failure and is never judged on part of its text.
    auto a = client.send(*req, maxPageBody, &readErr);
    if (!a)
      return fail(finding("home-page", checkStatus::fail,
                          fmt::format("GET {} failed: {}", base::clip(path, 80), base::clip(a.error().message(), 200)),
                          logFix, "agent"));
    if (readErr)
      return fail(
          finding("home-page", checkStatus::fail,
                  fmt::format("reading {} failed: {}", base::clip(path, 80), base::clip(readErr->message(), 200)),
                  logFix, "agent"));
    const std::string location = a->header.get("Location");
    // Any answer that isn't a 3xx carrying a Location ends the walk, and so does a 3xx without
    // one. For example, a 302 with no Location is reported as "returned 302 Found".
    if (a->status < 300 || a->status > 399 || location.empty()) {
      // After one or more hops, path is the final path. The ok note comes before whatever the
      // final answer adds.
      if (redirects > 0)
        out.findings.push_back(
            finding("redirect", checkStatus::ok,
                    fmt::format("GET / redirects to {}, on the app's own host", base::clip(path, 80))));
      if (a->status >= 200 && a->status <= 299) {
        const std::string type = answerMediaType(a->header, a->body);
        // Only these two media types count as a page. The body and final URL are handed back for
        // the layout checks.
        if (type == "text/html" || type == "application/xhtml+xml") {
          out.page = cur->str();
          out.body = std::move(a->body);
          return out;
        }
        out.findings.push_back(finding("home-page", checkStatus::warn,
                                       fmt::format("the home page, {}, is {}, not HTML, so its layout wasn't checked",
                                                   base::clip(path, 80), type.empty() ? "-" : base::clip(type, 80)),
                                       "Zantrobel opens the app at /, so / should lead to a web page.", "agent"));
        return out;
      }
      std::string msg =
          fmt::format("the home page, {}, returned {}", base::clip(path, 80), base::clip(a->statusLine(), 80));
      // Without a host the request needs no identity headers, so the note is added only when a
      // host is given and the owner is still unknown.
      if (!host.empty() && app.owner.empty()) msg += ownerUnknown;
      out.findings.push_back(finding("home-page", checkStatus::fail, std::move(msg),
                                     "Zantrobel opens the app at /, so / must lead to a page.", "agent"));
      return out;
    }
    auto next = resolveRef(cur->str(), location);
    if (!next)
      return fail(finding("redirect", checkStatus::fail,
                          fmt::format("GET {} redirects to {}, which isn't a URL", base::clip(path, 80),
                                      base::quote(base::clip(location, 80))),
                          "Redirect to a relative path, such as /app.", "agent"));
    // The origin is judged before the limit, so an off-origin hop fails for its target even when
    // it is also the eleventh.
    if (auto c = redirectCheck(cur->str(), next->str(), home)) return fail(std::move(*c));
    // With maxRedirects at 10: "/" followed by ten redirects that end on a page succeeds. An
    // eleventh Location fails here without being requested, so at most eleven requests are sent
    // either way.
    if (redirects == maxRedirects)
      return fail(finding("redirect", checkStatus::fail,
                          fmt::format("GET / redirects more than {} times", maxRedirects),
                          "Make / lead to a page in a redirect or two.", "agent"));
    cur = std::move(next);
  }
}

std::optional<Check> redirectCheck(std::string_view page, std::string_view next, std::string_view home) {
  if (origin(next) == origin(home)) return std::nullopt;
  auto n = parseURL(next);
  auto p = parseURL(page);
  auto h = parseURL(home);
  const std::string target =
      n ? base::clip(lower(n->scheme) + "://" + n->hostPort + n->decodedPath(), 80) : base::clip(next, 80);
  // source is what was asked for, escaped as sent, or the raw text when page doesn't parse.
  const std::string source = base::clip(p ? requestPath(*p) : std::string(page), 80);
  if (n && isLocalHost(hostName(*n)))
    return finding("redirect", checkStatus::fail,
                   fmt::format("GET {} redirects to {}, which on the phone is the phone itself", source, target),
                   "Redirect to a relative path, such as /app, or build the URL from the request's Host.", "agent");
  if (n && h && base::EqualFoldASCII(hostName(*n), hostName(*h)))
    return finding(
        "redirect", checkStatus::fail,
        fmt::format("GET {} redirects to {}, but the app's node serves only https://{}/", source, target, h->hostPort),
        "Redirect to a relative path, such as /app, or trust X-Forwarded-Proto from 127.0.0.1 (in Express, "
        "app.set('trust proxy', 'loopback')).",
        "agent");
  return finding("redirect", checkStatus::fail,
                 fmt::format("GET {} redirects to {}, another website, which Zantrobel opens in a browser that doesn't "
                             "come back to the app",
                             source, target),
                 "Keep / on the app. If this is a sign-in, drop it: the connector already says who is calling in the "
                 "Zantrobel-User-Id header.",
                 "agent");
}

layout parseLayout(std::string_view body) {
  layout out;
  for (const auto& t : linkAndMetaTags(body)) {
    if (t.name == "link") {
      std::string href(base::trimSpace(t.attr("href")));
      if (href.empty()) continue;
      const std::string rel = lower(t.attr("rel"));
      auto rels = fieldsOf(rel);
      if (std::find(rels.begin(), rels.end(), "stylesheet") != rels.end()) out.stylesheets.push_back(std::move(href));
    } else if (t.name == "meta" && !out.viewport && base::EqualFoldASCII(t.attr("name"), "viewport")) {
      out.viewport = std::string(base::trimSpace(t.attr("content")));
    }
  }
  return out;
}

namespace {

// The value of the last piece of a viewport content named key (ASCII case ignored), trimmed, as
// a browser lets a later one win; pieces are separated by "," or ";" and split at their first "=".
std::optional<std::string_view> viewportValue(std::string_view viewport, std::string_view key) {
  // i may equal viewport.size(), so a trailing empty piece is still visited. Pieces with no '='
  // are skipped. A later match overwrites out, so "width=800, width=device-width" yields
  // "device-width".
  std::optional<std::string_view> out;
  size_t i = 0;
  while (i <= viewport.size()) {
    size_t j = viewport.find_first_of(",;", i);
    if (j == std::string_view::npos) j = viewport.size();
    std::string_view piece = viewport.substr(i, j - i);
    // After the last piece, j is viewport.size(), so i passes the end and the loop stops.
    i = j + 1;
    // The split happens at the first '=', so "viewport-fit=cover=1" has the value "cover=1", which
    // isn't "cover".
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::EqualFoldASCII(base::trimSpace(piece.substr(0, eq)), key)) out = base::trimSpace(piece.substr(eq + 1));
  }
  return out;
}

}  // namespace

// The match is case-insensitive, so "VIEWPORT-FIT = COVER" counts.
bool coversScreen(std::string_view viewport) {
  const auto fit = viewportValue(viewport, "viewport-fit");
  return fit && base::EqualFoldASCII(*fit, "cover");
}

std::optional<std::string> fixedWidth(std::string_view viewport) {
  auto v = viewportValue(viewport, "width");
  if (!v) return std::nullopt;
  // A browser reads the number at the start of the value ("1024px" is 1024); device-width and
  // device-height follow the screen.
  size_t n = 0;
  while (n < v->size() && (std::isdigit(static_cast<unsigned char>((*v)[n])) || (*v)[n] == '.')) ++n;
  // Leading digits and dots only: "390.5px" gives "390.5", and "device-width" gives an empty
  // prefix.
  std::string_view number = v->substr(0, n);
  // A prefix with no digit at all, such as ".", is not a width.
  if (std::none_of(number.begin(), number.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return std::string(number);
}

// Each link is resolved against the final page URL. Links that don't resolve or lie off the page's
// origin are skipped silently and take no slot. Only same-origin ones count toward maxStylesheets,
// so a CDN link before five local ones doesn't crowd one out. Redirects aren't followed here: a
// 3xx is stored as a failure. A sheet whose request can't be built gets no entry at all.
std::vector<stylesheet> readStylesheets(std::string_view host, std::string_view page,
                                        const std::vector<std::string>& links, const App& app,
                                        const probeClient& client) {
  std::vector<stylesheet> out;
  const std::string pageOrigin = origin(page);
  for (const auto& link : links) {
    auto u = resolveRef(page, link);
    if (!u || origin(u->str()) != pageOrigin) continue;
    if (out.size() >= maxStylesheets) break;
    // path is the resolved path and query as sent, so "gone.css" on a page at "/" is recorded as
    // "/gone.css".
    const std::string path = requestPath(*u);
    auto req = appRequest(host, path, app);
    if (!req) continue;
    std::optional<base::Error> readErr;
    auto a = client.send(*req, maxPageBody, &readErr);
    if (!a) {
      // A failed sheet has empty css, so the pattern and mark searches in the later checks never
      // match it.
      out.push_back({path, "", a.error().message()});
    } else if (readErr) {
      out.push_back({path, "", readErr->message()});
    } else if (a->status < 200 || a->status > 299) {
      out.push_back({path, "", "GET returned " + a->statusLine()});
    } else {
      out.push_back({path, std::move(a->body), ""});
    }
  }
  return out;
}

// Exactly one result is chosen. No viewport gives a single fail. A fixed width gives a warn, plus
// safe-area only when the viewport also covers the screen. A viewport that doesn't cover gives a
// single warn with no safe-area finding. Otherwise the result is ok followed by safe-area.
std::vector<Check> layoutChecks(const std::optional<std::string>& viewport, std::string_view body,
                                const std::vector<stylesheet>& sheets) {
  if (!viewport)
    return {
        finding("viewport", checkStatus::fail,
                "the home page has no <meta name=\"viewport\">, so the phone lays it out 980 px wide and shrinks it "
                "to fit",
                "Add <meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\"> "
                "to the page's <head>, and pad its bottom and sides with env(safe-area-inset-bottom), -left and "
                "-right.",
                "agent")};
  const bool covers = coversScreen(*viewport);
  // The width is tested before covers, so "width=1024, viewport-fit=cover" warns about the width
  // and still gets its safe-area finding.
  if (auto width = fixedWidth(*viewport)) {
    const std::string w = base::clip(*width, 20);
    std::vector<Check> out{finding(
        "viewport", checkStatus::warn,
        fmt::format("the viewport ({}) fixes the width at {}, so the phone lays the page out {} px wide and shrinks "
                    "it to fit",
                    base::clip(*viewport, 80), w, w),
        "Set width=device-width in place of the fixed width, as in <meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1, viewport-fit=cover\">, and let the page's layout follow the "
        "screen's width.",
        "agent")};
    if (covers) out.push_back(safeAreaCheck(body, sheets));
    return out;
  }
  if (!covers)
    return {finding("viewport", checkStatus::warn,
                    fmt::format("the viewport ({}) doesn't set viewport-fit=cover, so the page stays inside the safe "
                                "areas at the sides and gets no env(safe-area-inset-bottom) to pad a fixed bottom bar "
                                "by; with viewport-fit=cover it runs to the bottom and side edges and "
                                "env(safe-area-inset-*) tells it how far to pad",
                                base::clip(*viewport, 80)),
                    "Add viewport-fit=cover to the viewport meta tag's content, and pad the page's bottom and sides "
                    "with env(safe-area-inset-bottom), -left and -right.",
                    "agent")};
  return {finding("viewport", checkStatus::ok, "viewport: " + base::clip(*viewport, 80)), safeAreaCheck(body, sheets)};
}

// A case-sensitive substring search: first the page body, then each sheet in order, and the first
// hit is reported as ok. A failed sheet is blamed only when nothing padded, and only the first
// failed one is named.
Check safeAreaCheck(std::string_view body, const std::vector<stylesheet>& sheets) {
  constexpr std::string_view mark = "safe-area-inset";
  if (body.find(mark) != std::string_view::npos)
    return finding("safe-area", checkStatus::ok, "the home page pads with env(safe-area-inset-*)");
  for (const auto& s : sheets)
    if (s.css.find(mark) != std::string::npos)
      return finding("safe-area", checkStatus::ok, base::clip(s.path, 80) + " pads with env(safe-area-inset-*)");
  for (const auto& s : sheets) {
    if (s.failed.empty()) continue;
    return finding("safe-area", checkStatus::warn,
                   fmt::format("the home page links the stylesheet {}, which didn't load ({}), so the page goes "
                               "without it and its safe-area padding wasn't checked",
                               base::clip(s.path, 80), base::clip(s.failed, 200)),
                   "Serve the stylesheet at " + base::clip(s.path, 80) + ", or link the path the app serves it at.",
                   "agent");
  }
  return finding("safe-area", checkStatus::warn,
                 "neither the home page nor the stylesheets it links mention safe-area-inset, so its bottom and sides "
                 "may sit under the system bar at the bottom of the screen and the screen's rounded corners",
                 "Pad the page's bottom and sides with env(safe-area-inset-bottom), -left and -right, for example on "
                 "body. CSS that a script loads isn't read here; if it pads already, nothing needs to change.",
                 "agent");
}

// The body is searched first; otherwise the first sheet whose text matches is named by its clipped
// path.
std::optional<Check> overscrollCheck(std::string_view body, const std::vector<stylesheet>& sheets) {
  std::string where;
  if (matches(overscrollNone(), body)) {
    where = "the home page";
  } else {
    for (const auto& s : sheets) {
      if (matches(overscrollNone(), s.css)) {
        where = base::clip(s.path, 80);
        break;
      }
    }
  }
  if (where.empty()) return std::nullopt;
  return finding("overscroll", checkStatus::warn,
                 where + " sets overscroll-behavior: none on html or body, so the page doesn't move when pulled down "
                         "at the top",
                 "Remove it: pulling down at the top is how people reach Zantrobel's menu (Reload, Send Feedback).",
                 "agent");
}

// The path comes from the decoded path of the final URL, or "/" when it is empty or doesn't parse,
// so the query is ignored. For example, "/Account/LogIn?next=/" lower-cases to "/account/login",
// which contains "login". A sign-in path is tested before the password field.
std::optional<Check> loginCheck(std::string_view page, std::string_view body) {
  auto u = parseURL(page);
  const std::string path = u ? (u->decodedPath().empty() ? "/" : u->decodedPath()) : "/";
  const std::string low = lower(path);
  std::string lead;
  if (low != "/" && (low.find("login") != std::string::npos || low.find("signin") != std::string::npos ||
                     low.find("sign-in") != std::string::npos)) {
    lead = "GET / redirects to " + base::clip(path, 80) + ", a sign-in page";
  } else if (matches(passwordField(), body)) {
    lead = "the home page, " + base::clip(path, 80) + ", asks for a password";
  } else {
    return std::nullopt;
  }
  return finding("login", checkStatus::warn,
                 lead + ", though only people the owner shares the app with reach it, and the connector says who each "
                        "one is",
                 "Zantrobel already says who is calling; drop the login and use Zantrobel-User-Id, the header the "
                 "connector sends with each request (Zantrobel-User has the person's name).",
                 "agent");
}

Check localURLCheck(std::string_view body) {
  std::vector<std::string> kept;
  for (std::string_view m : allMatches(localURL(), body)) {
    auto u = parseURL(m);
    if (!u) continue;
    std::string o = lower(u->scheme + "://" + u->hostPort);
    if (std::find(kept.begin(), kept.end(), o) == kept.end()) kept.push_back(std::move(o));
    if (kept.size() == 3) break;
  }
  if (kept.empty()) return finding("local-urls", checkStatus::ok, "the home page names no localhost URLs");
  std::string joined;
  for (const auto& k : kept) joined += (joined.empty() ? "" : ", ") + k;
  return finding("local-urls", checkStatus::warn,
                 "the home page names " + joined + ", which on the phone means the phone itself",
                 "Use relative URLs, such as /api, or build them from location; the page loads from the app's tailnet "
                 "name.",
                 "agent");
}

}  // namespace connector
