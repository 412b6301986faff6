#include "internal/httpx/outbound.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/gotext.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/strings.hpp"
#include "internal/httpx/fields.hpp"
#include "internal/httpx/libcurl.hpp"

namespace httpx {

namespace {

// An answer's header block beyond this is refused: curl bounds each line but not their number.
constexpr size_t kMaxHeaderBytes = 1 << 20;

// Always reached directly. curl reads no_proxy from the environment only when CURLOPT_NOPROXY is
// unset, so the environment's list is appended to this one rather than replaced by it.
constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string noProxyList() {
  std::string env = envValue("no_proxy");
  if (env.empty()) env = envValue("NO_PROXY");
  // curl honours "*" only as the whole list.
  if (trimSpace(env) == "*") return "*";
  std::string list(kLoopbackNoProxy);
  if (!trimSpace(env).empty()) list += "," + env;
  return list;
}

// host as curl's URL parser gives it: names lower-cased as written, IPv6 in brackets.
bool isLoopbackHost(std::string_view host) {
  if (base::EqualFoldASCII(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    if (auto zone = h.find('%'); zone != std::string::npos) h.resize(zone);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// The URL's host, for the loopback rule; an unusable URL is refused before anything is sent.
base::Result<std::string> urlHost(const LibCurl& c, const std::string& url) {
  std::unique_ptr<CURLU, decltype(c.url_cleanup)> u(c.url(), c.url_cleanup);
  if (!u) return base::fail("out of memory");
  if (CURLUcode rc = c.url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return base::fail(fmt::format("invalid URL: {}", c.url_strerror(rc)));
  char* host = nullptr;
  if (CURLUcode rc = c.url_get(u.get(), CURLUPART_HOST, &host, 0); rc != CURLUE_OK)
    return base::fail(fmt::format("invalid URL: {}", c.url_strerror(rc)));
  std::string h = host;
  c.free(host);
  return h;
}

bool validFieldValue(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

// The proxy variables curl reads; their user information must never reach an error's text.
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

bool endsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\'' || c == '"' || c == '<' || c == '>' ||
         c == '\n';
}

// text without the user information of any URL in it ("foo://user:pw@host" becomes
// "foo://host"), nor that of a proxy variable written without a scheme.
std::string dropUserInfo(std::string text) {
  for (size_t p = text.find("://"); p != std::string::npos; p = text.find("://", p + 3)) {
    size_t start = p + 3, end = start;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    size_t at = text.rfind('@', end == start ? start : end - 1);
    if (at != std::string::npos && at >= start && at < end) text.erase(start, at + 1 - start);
  }
  for (const char* name : kProxyVariables) {
    std::string v = envValue(name);
    if (auto scheme = v.find("://"); scheme != std::string::npos) v.erase(0, scheme + 3);
    size_t end = 0;
    while (end < v.size() && !endsAuthority(v[end])) ++end;
    size_t at = v.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at >= end) continue;
    std::string userInfo = v.substr(0, at + 1);
    for (size_t q; (q = text.find(userInfo)) != std::string::npos;) text.erase(q, userInfo.size());
  }
  return text;
}

// One transfer's state, shared with curl's callbacks.
struct Transfer {
  const base::Context* ctx = nullptr;
  const LibCurl* lib = nullptr;
  CURL* easy = nullptr;
  size_t maxBody = 0;
  const std::function<bool(int, std::string_view)>* sink = nullptr;
  bool connectChecked = false;
  int refusedConnect = 0;  // the proxy's CONNECT status when it wasn't 200
  OutboundResponse resp;
  int lastStatus = 0;     // of the latest status line
  bool headDone = false;  // the final answer's head has arrived
  size_t headerBytes = 0;
  bool headerTooLarge = false;
};

size_t onHeader(char* buf, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t total = size * n;
  t->headerBytes += total;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->headerTooLarge = true;
    return 0;
  }
  std::string_view line(buf, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!t->connectChecked) {
    // The first answer line from the far side: any tunnel is up by now, and curl takes any 2xx
    // to CONNECT as one, where only 200 is.
    t->connectChecked = true;
    long code = 0;
    t->lib->easy_getinfo(t->easy, CURLINFO_HTTP_CONNECTCODE, &code);
    if (code != 0 && code != 200) {
      t->refusedConnect = static_cast<int>(code);
      return 0;
    }
  }
  if (line.starts_with("HTTP/")) {
    // A new answer begins: an interim 1xx, or the next one after a redirect.
    t->resp.header = Header();
    t->headDone = false;
    t->headerBytes = total;
    t->lastStatus = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4) {
      std::string_view digits = line.substr(sp + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        t->lastStatus = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    }
    return total;
  }
  if (line.empty()) {
    if (t->lastStatus >= 200) t->headDone = true;
    return total;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return total;  // nothing a caller could use
  t->resp.header.add(line.substr(0, colon), trimSpace(line.substr(colon + 1)));
  return total;
}

size_t onBody(char* buf, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t total = size * n;
  if (t->sink != nullptr) {
    if (!(*t->sink)(t->lastStatus, std::string_view(buf, total))) {
      t->resp.truncated = true;
      return 0;
    }
    return total;
  }
  std::string& body = t->resp.body;
  size_t room = t->maxBody - body.size();
  if (total > room) {
    // Stop reading at the cap: returning short ends the transfer, which send() takes as done.
    body.append(buf, room);
    t->resp.truncated = true;
    return 0;
  }
  body.append(buf, total);
  return total;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(userdata)->ctx->done() ? 1 : 0;
}

// Wakes the transfer's poll when the Context ends. The Context may call it on another thread at
// any moment, also while the transfer is being torn down, hence the lock around the handle.
struct Waker {
  Waker(CURLM* m, decltype(LibCurl::multi_wakeup) w) : multi(m), wakeup(w) {}
  base::Mutex mu;
  CURLM* multi GUARDED_BY(mu);
  const decltype(LibCurl::multi_wakeup) wakeup;
  void wake() {
    base::MutexLock lock(mu);
    if (multi != nullptr) wakeup(multi);
  }
  void detach() {
    base::MutexLock lock(mu);
    multi = nullptr;
  }
};

// Whether the Context has ended, counting a passed deadline whose timer hasn't fired yet.
std::optional<base::Error> ended(const base::Context& ctx) {
  if (auto e = ctx.err()) return e;
  if (auto d = ctx.deadline(); d && base::Clock::now() >= *d) return base::errDeadlineExceeded();
  return std::nullopt;
}

// curl's words for a failure, without the request's address (which may hold secrets in its
// query and is the caller's to name), starting lower-case as our errors do.
std::string describe(const LibCurl& c, CURLcode code, const char* errbuf, const std::string& url) {
  std::string text = errbuf[0] != '\0' ? errbuf : c.easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  for (size_t p; !url.empty() && (p = text.find(url)) != std::string::npos;) text.replace(p, url.size(), "the URL");
  text = dropUserInfo(std::move(text));
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

struct SlistDeleter {
  decltype(LibCurl::slist_free_all) freeAll;
  void operator()(curl_slist* l) const { freeAll(l); }
};

}  // namespace

OutboundClient::OutboundClient(OutboundOptions opts) : opts_(std::move(opts)) {}

base::Result<OutboundResponse> OutboundClient::send(const base::Context& ctx, const OutboundRequest& req) const {
  if (auto e = ended(ctx)) return base::fail(*e);
  auto lib = libcurl();
  if (!lib) return base::fail(lib.error());
  const LibCurl& c = **lib;
  if (!isToken(req.method)) return base::fail(fmt::format("invalid method {}", base::quote(req.method)));
  auto host = urlHost(c, req.url);
  if (!host) return base::fail(host.error());

  std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{c.slist_free_all});
  auto addHeader = [&](const std::string& line) -> bool {
    curl_slist* l = c.slist_append(headers.get(), line.c_str());
    if (l == nullptr) return false;
    (void)headers.release();
    headers.reset(l);
    return true;
  };
  for (const auto& [name, value] : req.header.fields()) {
    if (!isToken(name)) return base::fail(fmt::format("invalid header field name {}", base::quote(name)));
    if (!validFieldValue(value)) return base::fail(fmt::format("invalid header field value for {}", base::quote(name)));
    if (base::EqualFoldASCII(name, "Content-Length")) continue;  // curl counts the body itself
    // "Name;" is curl's way to send a header with an empty value.
    if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) return base::fail("out of memory");
  }
  // "Name:" removes a header curl would add on its own.
  if (!req.header.has("Accept") && !addHeader("Accept:")) return base::fail("out of memory");
  if (!req.header.has("Expect") && !addHeader("Expect:")) return base::fail("out of memory");
  // A POST without a body still sends an empty one, as Go does.
  const bool sendsBody = req.method != "HEAD" && (req.body || req.method == "POST");
  if (sendsBody && !req.header.has("Content-Type") && !addHeader("Content-Type:")) return base::fail("out of memory");

  std::unique_ptr<CURL, decltype(c.easy_cleanup)> easy(c.easy_init(), c.easy_cleanup);
  if (!easy) return base::fail("out of memory");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.ctx = &ctx;
  t.lib = &c;
  t.easy = h;
  t.maxBody = req.maxBody;
  if (req.bodySink) t.sink = &req.bodySink;
  const std::string noProxy = noProxyList();

  c.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Paths go out as the caller escaped them: curl would otherwise fold "/../" segments.
  c.easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  c.easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  if (isLoopbackHost(*host)) c.easy_setopt(h, CURLOPT_PROXY, "");
  c.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Credentials in the proxy's address go out at once, not after a 407.
  c.easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  if (opts_.maxRedirects > 0) {
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(opts_.maxRedirects));
  }
  if (opts_.timeout.count() > 0) c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == "HEAD") {
    c.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    static const char kEmpty[] = "";
    const char* data = req.body ? req.body->data() : kEmpty;
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
    c.easy_setopt(h, CURLOPT_POSTFIELDS, data);
    if (req.method != "POST") c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  c.easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  // The multi interface, for a poll that the Context's end can wake at once.
  std::unique_ptr<CURLM, decltype(c.multi_cleanup)> multi(c.multi_init(), c.multi_cleanup);
  if (!multi) return base::fail("out of memory");
  if (c.multi_add_handle(multi.get(), h) != CURLM_OK) return base::fail("out of memory");
  auto waker = std::make_shared<Waker>(multi.get(), c.multi_wakeup);
  uint64_t wakeID = ctx.onDone([waker] { waker->wake(); });

  std::optional<CURLcode> result;
  std::optional<base::Error> stopped;  // the Context's error, or a failure of the multi interface
  for (;;) {
    int running = 0;
    CURLMcode mc = c.multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* m = c.multi_info_read(multi.get(), &queued))
      if (m->msg == CURLMSG_DONE) result = m->data.result;
    if (result) break;
    if (mc != CURLM_OK) {
      stopped = base::Error(c.multi_strerror(mc));
      break;
    }
    if (auto e = ended(ctx)) {
      stopped = e;
      break;
    }
    int waitMs = 1000;
    if (auto d = ctx.deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - base::Clock::now()).count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 1, waitMs));
    }
    mc = c.multi_poll(multi.get(), nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) {
      stopped = base::Error(c.multi_strerror(mc));
      break;
    }
  }
  ctx.removeOnDone(wakeID);
  waker->detach();

  long connectCode = 0;
  c.easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (t.refusedConnect != 0) connectCode = t.refusedConnect;
  if (connectCode != 0 && opts_.onProxyConnectResponse) opts_.onProxyConnectResponse(static_cast<int>(connectCode));
  c.multi_remove_handle(multi.get(), h);

  // A redirect's head doesn't count: the answer that was being followed never came.
  bool haveHead = t.headDone && !(opts_.maxRedirects > 0 && t.lastStatus >= 300 && t.lastStatus < 400 &&
                                  t.resp.header.has("Location"));
  t.resp.status = t.lastStatus;
  if (result && *result == CURLE_OK) {
    long code = 0;
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    t.resp.status = static_cast<int>(code);
    return std::move(t.resp);
  }
  if (result && *result == CURLE_WRITE_ERROR && t.resp.truncated) return std::move(t.resp);

  if (t.headerTooLarge) return base::fail(fmt::format("the answer's header is larger than {} bytes", kMaxHeaderBytes));
  // An abort by the progress check, or any failure that the Context's end caused, is the
  // Context's error, so that callers can tell a cancellation from a broken network.
  base::Error err = [&] {
    if (auto e = ended(ctx)) return *e;
    if (stopped) return *stopped;
    TransportError kind;
    if (connectCode != 0 && connectCode != 200) {
      kind = {TransportError::proxyConnect, static_cast<int>(connectCode)};
      if (t.refusedConnect != 0)
        return base::Error::withPayload(fmt::format("the proxy answered CONNECT with {}", connectCode), kind);
    } else if (*result == CURLE_OPERATION_TIMEDOUT) {
      kind.kind = TransportError::timeout;
    } else if (*result == CURLE_COULDNT_RESOLVE_HOST || *result == CURLE_COULDNT_RESOLVE_PROXY) {
      kind.kind = TransportError::nameResolution;
    } else if (*result == CURLE_PEER_FAILED_VERIFICATION) {
      kind.kind = TransportError::certificate;
    }
    return base::Error::withPayload(describe(c, *result, errbuf, req.url), kind);
  }();
  if (haveHead) {
    t.resp.bodyError = err;
    return std::move(t.resp);
  }
  return base::fail(err);
}

}  // namespace httpx
