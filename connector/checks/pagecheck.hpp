#pragma once
// The home page as the phone gets it, and what the phone will make of it: whether "/" leads to an
// HTML page through redirects that stay on the app's own tailnet name, whether the page fits the
// screen (a viewport that covers it, edges padded for the safe areas, no blocked pull-down), a
// login in front of people the connector already identifies, and localhost addresses that mean
// the phone itself there. Also the small URL helpers the other page checks share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/checks/probe.hpp"
#include "connector/core/check.hpp"
#include "connector/core/config.hpp"

namespace re2 {
class RE2;
}

namespace connector {

// At most this many redirects of "/" are followed.
inline constexpr int maxRedirects = 10;
// How much of the home page and of each stylesheet is read.
inline constexpr size_t maxPageBody = 1 << 20;
// At most this many stylesheets are read.
inline constexpr size_t maxStylesheets = 5;

// overscroll-behavior none on html, body or :root, in a rule or a style attribute of the tag.
const re2::RE2& overscrollNone();
// An input of type password.
const re2::RE2& passwordField();
// An http, https, ws or wss URL on localhost, 127.0.0.1, 0.0.0.0 or [::1].
const re2::RE2& localURL();

// The home page's URL as the phone sees it: "https://<host>/", or "http://127.0.0.1:<port>/"
// without a host.
std::string homeURL(int64_t port, std::string_view host);

// "scheme://host:port" with the host lower-cased and without brackets, the port given or the
// scheme's own ("80", "443", else empty); empty for a text that isn't an absolute URL.
std::string origin(std::string_view url);

// Whether a host name (without brackets) means the machine it is used on.
bool isLocalHost(std::string_view host);

// The media type of an answer: of its Content-Type, or, when that is empty, of what the body
// sniffs as; lower-cased, without parameters, empty when there is no valid type.
std::string answerMediaType(const httpx::Header& header, std::string_view body);

// The home page fetched through the probe client: up to maxRedirects redirects followed while
// they stay on the home page's origin, each request to 127.0.0.1 at the app's port. page and body
// are set only for a 2xx HTML answer; findings say what happened on the way.
struct homePage {
  std::optional<std::string> page;  // the final URL
  std::optional<std::string> body;
  std::vector<Check> findings;
};
homePage fetchHome(std::string_view host, const App& app, const probeClient& client = appClient());

// The "redirect" failure for a redirect from page to next that leaves home's origin; none when
// it stays.
std::optional<Check> redirectCheck(std::string_view page, std::string_view next, std::string_view home);

// The first viewport meta's content (trimmed; it may be empty) and the stylesheet links, in
// document order.
struct layout {
  std::optional<std::string> viewport;
  std::vector<std::string> stylesheets;
};
layout parseLayout(std::string_view body);

// Whether a viewport content sets viewport-fit to cover.
bool coversScreen(std::string_view viewport);
// The width a viewport content fixes, as the number it starts its width value with; none when
// the width is device-width (or any other word) or not given.
std::optional<std::string> fixedWidth(std::string_view viewport);

// A stylesheet the home page links: the path it was asked at, its text, and why it didn't load
// (empty when it did).
struct stylesheet {
  std::string path;
  std::string css;
  std::string failed;
};
// The same-origin stylesheets of links, at most maxStylesheets, read through the probe client.
std::vector<stylesheet> readStylesheets(std::string_view host, std::string_view page,
                                        const std::vector<std::string>& links, const App& app,
                                        const probeClient& client = appClient());

// "viewport", then "safe-area" when the viewport covers the screen. A viewport that fixes a
// width warns, naming it, before anything else.
std::vector<Check> layoutChecks(const std::optional<std::string>& viewport, std::string_view body,
                                const std::vector<stylesheet>& sheets);
Check safeAreaCheck(std::string_view body, const std::vector<stylesheet>& sheets);
// "overscroll" when the page or a stylesheet blocks the pull-down; else none.
std::optional<Check> overscrollCheck(std::string_view body, const std::vector<stylesheet>& sheets);
// "login" when "/" leads to a sign-in page or the page asks for a password; else none.
std::optional<Check> loginCheck(std::string_view page, std::string_view body);
// "local-urls": the localhost origins the page names, or ok.
Check localURLCheck(std::string_view body);

}  // namespace connector
