#include "internal/httpx/proxy.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/httpx/fields.hpp"

namespace httpx {

namespace {

// As much as one read from the app may bring (see the client's read-ahead): a piece is flushed
// as soon as it is read, so a smaller one would only cut a large body into more chunks.
constexpr size_t kPiece = 64 * 1024;

// Fields that belong to one connection, not to the message: never passed on.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade",
};

// The tokens of every value of a comma-separated field, empty ones left out.
std::vector<std::string_view> tokens(const std::vector<std::string>& values) {
  std::vector<std::string_view> out;
  for (std::string_view v : values) {
    for (;;) {
      size_t comma = v.find(',');
      if (auto t = trim(v.substr(0, comma)); !t.empty()) out.push_back(t);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool hasToken(const Header& h, std::string_view name, std::string_view token) {
  auto values = h.values(name);
  for (auto t : tokens(values))
    if (base::EqualFoldASCII(t, token)) return true;
  return false;
}

// Adds to out the fields of h but its hop-by-hop ones and those its Connection fields name;
// room for more is for those the caller sets after.
void addEndToEnd(const Header& h, Header& out, size_t more = 0) {
  auto connection = h.values("Connection");
  auto named = tokens(connection);
  out.reserve(out.fields().size() + h.fields().size() + more);
  for (const auto& [name, value] : h.fields()) {
    auto same = [&](std::string_view n) { return base::EqualFoldASCII(n, name); };
    if (std::any_of(kHopByHop.begin(), kHopByHop.end(), same) || std::any_of(named.begin(), named.end(), same))
      continue;
    out.add(name, value);
  }
}

// The protocol an upgrade request asks for, "" for another request.
std::string upgradeType(const Header& h) { return hasToken(h, "Connection", "upgrade") ? h.get("Upgrade") : ""; }

bool isPrint(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// Ends a response whose body broke off: the client must see the stream end short, never a
// body that looks whole, so the connection is taken from the server (which would otherwise
// end a chunked body cleanly) and closed.
void abortResponse(ResponseWriter& w) {
  auto taken = w.hijack();
  if (taken) taken->first->closeWrite();
}

}  // namespace

ReverseProxy::ReverseProxy(ProxyOptions opts) : opts_(std::move(opts)), client_(opts_.client) {}

void ReverseProxy::logf(std::string_view line) const {
  if (opts_.errorLog)
    opts_.errorLog(line);
  else
    base::logLine(line);
}

void ReverseProxy::fail(ResponseWriter& w, Request& r, const base::Error& err) const {
  if (opts_.onError) {
    opts_.onError(w, r, err);
    return;
  }
  // A client that left is no fault of the proxy's, nor worth a line.
  if (!base::is(err, base::errCanceled())) logf(fmt::format("http: proxy error: {}", err.message()));
  w.writeHeader(502);
}

void ReverseProxy::badBody(ResponseWriter& w, Request& r, const base::Error& err) const {
  if (opts_.onBodyError)
    opts_.onBodyError(w, r, err);
  else
    w.writeHeader(400);
}

void ReverseProxy::serve(ResponseWriter& w, Request& r, const Rewrite& rewrite, const ModifyResponse& modify) {
  const std::string upgrade = upgradeType(r.header);
  if (!isPrint(upgrade)) {
    fail(w, r, base::Error(fmt::format("client tried to switch to invalid protocol {}", base::quote(upgrade))));
    return;
  }

  // The client's body is read on the round trip's own thread. A read that fails (a malformed
  // chunk, a client that left mid-body) breaks the exchange by the client's doing, though the
  // app's side then sees the cut; only the timeout of the deadline the proxy sets to stop the
  // reading is no fault of the client's. The round trip waits for that thread before it fails,
  // so err is settled by then.
  struct {
    std::atomic<bool> stopped{false};
    std::optional<base::Error> err;
  } bodyRead;

  ClientRequest out;
  out.method = r.method;
  out.target = r.target;
  out.host = r.host;
  // Room for what the rewrite adds: the identity fields and X-Forwarded-*.
  addEndToEnd(r.header, out.header, 10);
  // The one value of Te that means something to the app as well: it may send trailers.
  if (hasToken(r.header, "Te", "trailers")) out.header.set("Te", "trailers");
  // Who the client is and how it came is for the rewrite to say, never for the client.
  for (auto name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) out.header.del(name);
  out.contentLength = r.contentLength;
  if (r.contentLength != 0) {
    out.body = [&r, &bodyRead](char* buf, size_t n) {
      auto got = r.readBody(buf, n);
      if (!got && !(bodyRead.stopped && base::is(got.error(), errTimeout()))) bodyRead.err = got.error();
      return got;
    };
    out.stopBody = [&w, &bodyRead] {
      bodyRead.stopped = true;
      w.setReadDeadline(Clock::now());
    };
  }
  rewrite(out, r);
  if (!upgrade.empty()) {
    out.header.set("Connection", "Upgrade");
    out.header.set("Upgrade", upgrade);
  }

  auto res = client_.roundTrip(r.ctx, out);
  if (!res) {
    if (bodyRead.err)
      badBody(w, r, *bodyRead.err);
    else
      fail(w, r, res.error());
    return;
  }
  ClientResponse& answer = **res;
  if (modify) modify(answer.header);
  if (answer.status == 101) {
    tunnel(w, r, answer, upgrade);
    return;
  }

  addEndToEnd(answer.header, w.header());
  w.writeHeader(answer.status);
  // A body of known length needs no more room than its length; there is no point in taking
  // (and clearing) a full piece for each small answer.
  size_t size = kPiece;
  if (answer.contentLength >= 0 && answer.contentLength < static_cast<int64_t>(kPiece))
    size = std::max<size_t>(1, static_cast<size_t>(answer.contentLength));
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  // The head goes out at once when the body is not here yet: a stream's client learns the
  // answer before its first event. When the first of the body came with the head, the two go
  // out together, as one write.
  auto n = answer.readArrived(buf.get(), size);
  if (n && *n == 0 && !answer.ended() && !w.flush()) return;
  for (;; n = answer.readBody(buf.get(), size)) {
    if (!n) {
      auto ended = r.ctx.err();
      if (!ended || !base::is(*ended, base::errCanceled()))
        logf(fmt::format("httputil: ReverseProxy read error during body copy: {}", n.error().message()));
      // A head not sent yet goes first, framed, so that the cut shows as one rather than as
      // the end of a body sent until the close.
      (void)w.flush();
      abortResponse(w);
      return;
    }
    if (*n == 0) {
      if (answer.ended()) return;
      continue;  // nothing had come with the head
    }
    // What the same read from the app brought goes on with it: a read ends one of the app's
    // chunks and starts the next, and the body stops at each chunk's end, so the two halves
    // would go out as two chunks, two writes and their records. Only what is here is taken:
    // nothing waits for more. A failure here comes again with the next read.
    size_t got = *n;
    while (got < size && !answer.ended()) {
      auto more = answer.readArrived(buf.get() + got, size - got);
      if (!more || *more == 0) break;
      got += *more;
    }
    // Every piece is flushed as it comes: events and long polls must not wait in a buffer.
    if (!w.write(std::string_view(buf.get(), got)) || !w.flush()) return;  // the client has gone
  }
}

void ReverseProxy::tunnel(ResponseWriter& w, Request& r, ClientResponse& answer, const std::string& upgrade) {
  const std::string offered(trim(answer.header.get("Upgrade")));
  // No upgrade asked for is no switch allowed: the app would get a raw connection to the
  // client past everything in front of it.
  if (upgrade.empty() || !base::EqualFoldASCII(offered, upgrade)) {
    fail(w, r,
         base::Error(fmt::format("backend tried to switch protocol {} when {} was requested", base::quote(offered),
                                 base::quote(upgrade))));
    return;
  }
  if (!isPrint(offered)) {
    fail(w, r, base::Error(fmt::format("backend tried to switch to invalid protocol {}", base::quote(offered))));
    return;
  }
  auto app = answer.takeConn();
  if (!app) {
    fail(w, r, app.error());
    return;
  }
  // The app's fields go as they came, Connection and Upgrade included: they are the switch.
  w.header().reserve(w.header().fields().size() + answer.header.fields().size());
  for (const auto& [name, value] : answer.header.fields()) w.header().add(name, value);
  w.writeHeader(101);
  auto client = w.hijack();
  if (!client) {
    logf(fmt::format("httputil: ReverseProxy hijack failed on protocol switch: {}", client.error().message()));
    return;
  }
  std::shared_ptr<Conn> down = client->first, up = app->first;
  const uint64_t watch = r.ctx.onDone([down, up] {
    down->cancel();
    up->cancel();
  });
  // One direction: bytes read ahead first, then until the end, which is passed on as the end
  // of the other side's stream. A failure cuts both.
  auto pipe = [&down, &up](Conn& from, const std::string& ahead, Conn& to) {
    auto cutBoth = [&] {
      down->cancel();
      up->cancel();
    };
    if (!ahead.empty() && !to.writeAll(ahead)) return cutBoth();
    std::vector<char> buf(kPiece);
    for (;;) {
      auto n = from.readSome(buf.data(), buf.size());
      if (!n) return cutBoth();
      if (*n == 0) return to.closeWrite();
      if (!to.writeAll(std::string_view(buf.data(), *n))) return cutBoth();
    }
  };
  std::thread toClient;
  try {
    toClient = std::thread([&] { pipe(*up, app->second, *down); });
  } catch (const std::system_error& e) {
    logf(fmt::format("httputil: ReverseProxy tunnel: {}", e.what()));
    r.ctx.removeOnDone(watch);
    return;
  }
  pipe(*down, client->second, *up);
  toClient.join();
  r.ctx.removeOnDone(watch);
}

}  // namespace httpx
