#include "connector/checks/probe.hpp"

#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "connector/serving/identity.hpp"
#include "internal/base/context.hpp"
#include "internal/base/gotext.hpp"

namespace connector {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Bytes a request-target may carry as they are; every other one is percent-encoded, as Go's
// URL.RequestURI re-escapes a path that isn't validly encoded.
bool keepInTarget(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:@[]/?%").find(c) != std::string_view::npos;
}

base::Error parseError(const std::string& url, std::string text) {
  return base::Error::withPayload(fmt::format("parse {}: {}", base::quote(url), text),
                                  urlError{"parse", url, base::Error(text)});
}

// The request-target of what follows the port in url, refused where Go's url.Parse refuses it:
// a control character, a bad percent escape, or anything but a path or query after the port.
base::Result<std::string> requestTarget(const std::string& url, std::string_view rest, int port) {
  for (char c : rest) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return base::fail(parseError(url, "net/url: invalid control character in URL"));
  }
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    const std::string badPort = fmt::format(":{}{}", port, rest.substr(0, rest.find('/')));
    return base::fail(parseError(url, fmt::format("invalid port {} after host", base::quote(badPort))));
  }
  rest = rest.substr(0, rest.find('#'));  // a fragment is never sent
  std::string target;
  if (rest.empty() || rest.front() == '?') target = "/";
  const size_t query = rest.find('?');  // the query's escapes are the app's to judge
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '%' && i < query) {
      if (i + 2 >= rest.size() || !isHex(rest[i + 1]) || !isHex(rest[i + 2]))
        return base::fail(parseError(url, fmt::format("invalid URL escape {}", base::quote(rest.substr(i, 3)))));
    }
    if (keepInTarget(c)) {
      target += c;
    } else {
      target += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return target;
}

// "Get", "Options": the method as Go's client names the operation of its errors.
std::string operation(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

bool refused(int status) { return status == 400 || status == 421 || status >= 500; }

}  // namespace

std::string probeAnswer::statusLine() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

probeClient::probeClient(std::chrono::milliseconds limit)
    // Probes are one-offs, mostly of short commands about to exit: a kept connection would
    // only start the pool's reaper thread for nothing.
    : limit_(limit), client_(std::make_shared<httpx::Client>(httpx::ClientOptions{.maxIdle = 0})) {}

base::Result<probeAnswer> probeClient::send(const probeRequest& req, size_t maxBody,
                                            std::optional<base::Error>* readErr) const {
  const std::string op = operation(req.wire.method);
  // One limit over the whole exchange, the body included, kept by the socket: a context's
  // deadline would start the timer thread, the dearest step of a short command's probe.
  const auto deadline = base::Clock::now() + limit_;
  auto passed = [&](const base::Error& e) {
    return base::is(e, httpx::errTimeout()) && base::Clock::now() >= deadline;
  };

  httpx::ClientRequest wire = req.wire;
  wire.deadline = deadline;
  auto resp = client_->roundTrip(base::Context::background(), wire);
  if (!resp) {
    base::Error inner = resp.error();
    const bool timeout = passed(inner);
    if (timeout)
      inner =
          base::Error::wrapping("context deadline exceeded (Client.Timeout exceeded while awaiting headers)", inner);
    return base::fail(base::Error::withPayload(fmt::format("{} {}: {}", op, base::quote(req.url), inner.message()),
                                               urlError{op, req.url, inner, timeout, limit_}));
  }
  probeAnswer a;
  a.status = (*resp)->status;
  a.reason = (*resp)->reason;
  a.header = (*resp)->header;
  char buf[16384];
  while (a.body.size() < maxBody) {
    auto n = (*resp)->readBody(buf, std::min(sizeof buf, maxBody - a.body.size()));
    if (!n) {
      // Cut short by the limit: told as a passed deadline, as the exchange itself is.
      if (readErr) *readErr = passed(n.error()) ? base::errDeadlineExceeded() : n.error();
      break;  // a body that breaks off just ends there
    }
    if (*n == 0) break;
    a.body.append(buf, *n);
  }
  return a;
}

const probeClient& appClient() {
  static const probeClient client;
  return client;
}

base::Result<probeRequest> appRequest(std::string_view host, std::string_view path, const App& app) {
  probeRequest req;
  req.url = fmt::format("http://127.0.0.1:{}{}", app.Port, path);
  auto target = requestTarget(req.url, path, app.Port);
  if (!target) return base::fail(target.error());
  req.wire.method = "GET";
  req.wire.address = fmt::format("127.0.0.1:{}", app.Port);
  req.wire.target = std::move(*target);
  if (host.empty()) return req;

  if (!app.owner.empty()) {
    caller owner;
    owner.Login = app.owner;
    owner.Name = app.ownerName;
    owner.Role = Role::owner;
    applyIdentity(req.wire.header, owner);
  }
  req.wire.host = host;
  req.wire.header.set("X-Forwarded-Host", host);
  req.wire.header.set("X-Forwarded-Proto", "https");
  return req;
}

std::string noAnswer(const base::Error& err) {
  if (const urlError* u = base::as<urlError>(err)) {
    if (u->timeout) return "no answer in " + base::durationString(u->limit);
    return base::clip(u->inner.message(), 200);
  }
  return base::clip(err.message(), 200);
}

Check unanswered(std::string_view id, std::string_view what, std::string_view request) {
  Check c(std::string(id), "", checkStatus::warn);
  c.Actor = "agent";
  c.Message = fmt::format("the app didn't answer {}, so {} wasn't checked", request, what);
  c.Fix = "Check the app's own log: it accepts connections but doesn't answer requests. Then check again.";
  return c;
}

series::series(App app, std::string host, const probeClient& client)
    : app_(std::move(app)), host_(std::move(host)), client_(client) {}

std::optional<probeAnswer> series::get(std::string_view method, std::string_view path, const httpx::Header& header) {
  while (stalled_.empty()) {
    auto req = appRequest(host_, path, app_);
    if (!req) return std::nullopt;
    req->wire.method = method;
    for (const auto& [name, value] : header.fields()) req->wire.header.del(name);
    for (const auto& [name, value] : header.fields()) req->wire.header.add(name, value);

    auto a = client_.send(*req, maxProbeBody);
    if (!a) {
      stalled_ = fmt::format("{} {} ({})", method, base::clip(path, 80), noAnswer(a.error()));
      return std::nullopt;
    }
    const bool first = !asked_;
    asked_ = true;
    // An app that refuses a host name it doesn't know is still judged on its content.
    if (first && a->status == 403 && !host_.empty()) {
      host_.clear();
      continue;
    }
    ++answers_;
    if (refused(a->status) && ++refusals_ == 1)
      refusal_ = fmt::format("{} {} returned {}", method, base::clip(path, 80), base::clip(a->statusLine(), 80));
    return std::move(*a);
  }
  return std::nullopt;
}

std::optional<Check> series::unchecked(std::string_view id, std::string_view what) const {
  if (!stalled_.empty()) return unanswered(id, what, stalled_);
  if (answers_ == 0 || answers_ != refusals_) return std::nullopt;
  Check c(std::string(id), "", checkStatus::warn);
  c.Actor = "agent";
  c.Message =
      fmt::format("the app refused every request this check sent, such as {}, so {} wasn't checked", refusal_, what);
  c.Fix = "Check the app's own log for why it refuses them, such as a Host it doesn't allow (ALLOWED_HOSTS in Django), "
          "then check again.";
  return c;
}

}  // namespace connector
