#include "connector/checks/appcheck.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/base/gotext.hpp"
#include "internal/base/hostport.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"

namespace connector {

namespace {

// A development server's error page is short; this is enough to recognise one.
constexpr size_t maxUpstreamBody = 8192;

// Shared by bindCheck, which prefixes it with the offending flag when it finds one in the run
// command.
constexpr std::string_view bindFix =
    "Bind it to 127.0.0.1 only: `app.listen(port, '127.0.0.1')` in Node, `-H 127.0.0.1` for Next.js, "
    "`--host 127.0.0.1` for Vite and uvicorn, `--bind 127.0.0.1` for python -m http.server, "
    "`http.ListenAndServe(\"127.0.0.1:\"+os.Getenv(\"PORT\"), mux)` in Go, `gunicorn --bind 127.0.0.1:$PORT` "
    "(gunicorn binds 0.0.0.0 when PORT is set), `manage.py runserver 127.0.0.1:$PORT` for Django, `flask run` "
    "without --host (Flask binds 127.0.0.1) or with `--host 127.0.0.1`; some servers ignore HOST";

// Starts with a period because upstreamCheck appends it directly to the end of a message.
constexpr std::string_view ownerUnknown =
    ". The owner isn't known yet (the connector reports it once the app's node logs in), so this asked without the "
    "identity headers the phone's requests carry; an app that wants them on / answers so too";

Check finding(const App& app, std::string_view id, checkStatus status, std::string message) {
  return Check(std::string(id), app.Slug, status, std::move(message));
}

// Whether an address is loopback, by Go's rules: 127/8, ::1, and 127/8 mapped into IPv6.
// Anything that doesn't parse as an address counts as reachable.
bool loopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // A value that is not a literal address, such as a host name, returns false here and so is
  // reported as open.
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // In ::ffff:a.b.c.d the IPv4 address fills bytes 12 to 15, so byte 12 is its first octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  // The separator goes only between items; an empty list gives an empty string.
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// 2xx and 3xx both count, so a redirect from / passes.
bool answered(int status) { return status >= 200 && status <= 399; }

}  // namespace

std::vector<Check> appChecks(const App& app, std::string_view host) {
  return appChecks(app, host, portProbe{}, appClient());
}

std::vector<Check> appChecks(const App& app, std::string_view host, const portProbe& ports, const probeClient& client) {
  const std::string addr = fmt::format("127.0.0.1:{}", app.Port);
  if (ports.accepts("127.0.0.1", app.Port)) {
    if (auto c = airPlayCheck(app, ports)) return {*c};
    return {finding(app, "port-listening", checkStatus::ok, addr + " accepts connections"), bindCheck(app, ports),
            upstreamCheck(app, host, client)};
  }
  if (ports.accepts("::1", app.Port)) {
    Check c = finding(app, "bind-address", checkStatus::fail,
                      fmt::format("nothing is listening on {}, but something listens on [::1]:{}, IPv6's loopback: an "
                                  "app that binds localhost may get only ::1, and the connector reaches apps at "
                                  "127.0.0.1",
                                  addr, app.Port));
    c.Actor = "agent";
    c.Fix = "Bind 127.0.0.1, not localhost: `app.listen(port, '127.0.0.1')` in Node, `-H 127.0.0.1` for Next.js, "
            "`--host 127.0.0.1` for Vite and uvicorn.";
    return {c};
  }
  Check c = finding(app, "port-listening", checkStatus::fail, "nothing is listening on " + addr);
  c.Actor = "agent";
  // Without a run command the connector does not start the app, so the advice is to start it or
  // publish the right port; with one, the advice points to its logs.
  c.Fix = app.Run.empty()
              ? fmt::format("Start {}, or publish the port it really uses: zantrobel publish --slug {} --port <n>",
                            app.Name, app.Slug)
              : fmt::format("The connector runs {}, and its output says why it isn't listening: zantrobel logs {}. "
                            "The app must listen on $PORT, which the connector sets; a port hard-coded in the code "
                            "is the usual cause.",
                            app.Name, app.Slug);
  return {c};
}

std::optional<Check> airPlayCheck(const App& app) { return airPlayCheck(app, portProbe{}); }

std::optional<Check> airPlayCheck(const App& app, const portProbe& ports) {
  auto ls = ports.listeners(app.Port);
  // An unreadable or empty listener list returns nullopt, so the caller goes on to the usual
  // checks.
  if (!ls || ls->empty()) return std::nullopt;
  // Takes over only if every listener passes airPlay; a single other listener means the app itself
  // may be there.
  if (!std::all_of(ls->begin(), ls->end(), [](const listener& l) { return airPlay(l); })) return std::nullopt;
  Check c = finding(app, "port-listening", checkStatus::fail,
                    fmt::format("nothing of the app's listens on 127.0.0.1:{}; AirPlay Receiver (ControlCenter) "
                                "answers on this port",
                                app.Port));
  c.Actor = "agent";
  c.Fix = otherPortFix(app);
  return c;
}

std::pair<std::vector<std::string>, std::vector<std::string>> bindAddrs(const std::vector<listener>& ls) {
  std::vector<std::string> all, open;
  for (const auto& l : ls) {
    // Deduplicates by the address text, in first-seen order; open is always a subset of all.
    if (std::find(all.begin(), all.end(), l.addr) != all.end()) continue;
    all.push_back(l.addr);
    if (!loopback(host(l))) open.push_back(l.addr);
  }
  return {all, open};
}

Check bindCheck(const App& app) { return bindCheck(app, portProbe{}); }

Check bindCheck(const App& app, const portProbe& ports) {
  auto ls = ports.listeners(app.Port);
  if (!ls)
    return finding(app, "bind-address", checkStatus::warn,
                   "couldn't check which address the app listens on: " + ls.error().message());
  // Only the listeners that appListeners counts as the app's own (by the probe's process group)
  // are judged.
  auto [all, open] = bindAddrs(appListeners(*ls, ports.processGroup).own);
  // An empty set means the process could not be seen, not that it listens nowhere, so this is a
  // warning.
  if (all.empty())
    return finding(app, "bind-address", checkStatus::warn,
                   "couldn't see the listening process (is it running as another user?)");
  if (open.empty())
    return finding(app, "bind-address", checkStatus::ok, "listens on loopback only (" + join(all) + ")");
  Check c = finding(app, "bind-address", checkStatus::fail,
                    fmt::format("the app listens on {}, so anyone on your network can reach it without going "
                                "through Zantrobel and forge the identity headers (Zantrobel-User-Id, Zantrobel-Role)",
                                join(open)));
  c.Actor = "agent";
  c.Fix = bindFix;
  // The flag is quoted exactly as written in the run command, so the user can find it there.
  if (std::string flag = wildcardFlag(app.Run); !flag.empty())
    c.Fix = fmt::format("The app's command passes `{}`: make that address 127.0.0.1 and publish again with the "
                        "corrected --run. {}",
                        flag, bindFix);
  return c;
}

std::string wildcardFlag(std::string_view run) {
  static constexpr std::array<std::string_view, 5> names = {"--host", "-H", "--hostname", "--bind", "-b"};
  const auto words = fields(run);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const size_t eq = w.find('=');
    const std::string_view name = std::string_view(w).substr(0, eq);
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    std::string value, written;
    if (eq != std::string::npos) {
      value = w.substr(eq + 1);
      written = w;
    } else {
      // A flag that ends the command has no value to judge, so it is skipped.
      if (i + 1 == words.size()) continue;
      value = words[i + 1];
      written = w + " " + words[i + 1];
    }
    const size_t b = value.find_first_not_of("\"'");
    // When b is found, find_last_not_of also finds a position at or after b, so the length is
    // never negative.
    value = b == std::string::npos ? "" : value.substr(b, value.find_last_not_of("\"'") - b + 1);
    // If the value does not split as host and port, the whole value is compared.
    const std::string h = base::splitHostPort(value).value_or(value);
    if (h == "0.0.0.0" || h == "::") return written;
  }
  return "";
}

Check upstreamCheck(const App& app, std::string_view host) { return upstreamCheck(app, host, appClient()); }

Check upstreamCheck(const App& app, std::string_view host, const probeClient& client) {
  auto ask = [&](std::string_view h) -> base::Result<probeAnswer> {
    auto req = appRequest(h, "/", app);
    if (!req) return base::fail(req.error());
    return client.send(*req, maxUpstreamBody);
  };
  auto a = ask(host);
  if (!a) {
    Check c = finding(app, "upstream", checkStatus::fail, "GET / failed: " + a.error().message());
    c.Actor = "agent";
    c.Fix = "Check the app's own log; it accepts connections but doesn't answer HTTP.";
    c.unanswered = "GET / (" + noAnswer(a.error()) + ")";
    return c;
  }
  const std::string line = base::clip(a->statusLine(), 80);
  if (answered(a->status)) return finding(app, "upstream", checkStatus::ok, "GET / returned " + line);

  Check c = finding(app, "upstream", checkStatus::fail, "GET / returned " + line);
  c.Actor = "agent";
  c.Fix = "Zantrobel opens the app at /, so / must answer with a page or a redirect.";
  // With no tailnet name there is no second request to compare against, so the general failure
  // stands.
  if (host.empty()) return c;

  // Known dev-server rejections are matched first; only when none matches is / fetched again
  // without the tailnet name, which costs a second request.
  if (hostAdvice adv = hostRejection(a->status, a->body); !adv.server.empty()) {
    c.Message = fmt::format("{} refuses the app's tailnet name, {}, with {}, so Zantrobel shows that error", adv.server,
                            host, line);
    c.Fix = adv.fix;
  } else if (auto plain = ask(""); plain && answered(plain->status)) {
    c.Message = fmt::format(
        "GET / returned {} for the app's tailnet name, {}, though {} for 127.0.0.1: the app answers only host names "
        "it knows",
        line, host, base::clip(plain->statusLine(), 80));
    c.Fix = fmt::format(
        "Allow every .{} name in the app's allowed hosts setting, such as ALLOWED_HOSTS in Django or config.hosts in "
        "Rails, then restart it.",
        tailnetDomain);
    if (app.owner.empty())
      c.Fix += " If the app wants identity headers on / instead, check again once the connector knows the owner.";
  }
  // Appended to every failure that gets this far, including the dev-server cases.
  if (app.owner.empty()) c.Message += ownerUnknown;
  return c;
}

hostAdvice hostRejection(int status, std::string_view body) {
  // Only a 403 is matched; any other status gets no server-specific advice.
  if (status != 403) return {};
  const std::string dotted = "." + std::string(tailnetDomain);
  const bool blocked = body.find("Blocked request. This host") != std::string_view::npos;
  // Angular and vite preview pages contain the same sentence as the Vite dev server's, so they are
  // tested first and the generic case comes last.
  if (blocked && body.find("angular.json") != std::string_view::npos)
    return {"The Angular dev server",
            fmt::format("In angular.json, add {}: [{}] to the serve target's options, then restart ng serve.",
                        base::Json("allowedHosts").dump(), base::Json(dotted).dump())};
  if (blocked && body.find("preview.allowedHosts") != std::string_view::npos)
    return {
        "vite preview",
        fmt::format("In vite.config.js (or .ts), set preview: {{ allowedHosts: ['{}'] }}, then restart vite preview.",
                    dotted)};
  if (blocked)
    return {"The Vite dev server",
            fmt::format("In vite.config.js (or .ts), set server: {{ allowedHosts: ['{}'] }}, then restart the dev "
                        "server.",
                        dotted)};
  // Needs the whole trimmed body to equal this text, not merely contain it.
  if (base::trimSpace(body) == "Invalid Host header")
    return {"webpack-dev-server",
            fmt::format("In webpack.config.js, set devServer: {{ allowedHosts: ['{}'] }}, then restart the dev server.",
                        dotted)};
  return {};
}

}  // namespace connector
