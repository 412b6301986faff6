/*
 * Runs a node against a development control server over HTTP, for local use and tests. start loads
 * or creates the state file and starts a loop thread; each poll interval, that thread calls step,
 * which verifies the server once, registers once, then polls. applyState replaces the status and
 * the address-to-identity map under mu_ and wakes waiters on changed_. up waits on changed_ for
 * the running state. listen and listenTLS bind on the node's loopback address, moving refused
 * privileged ports. TLS handshakes get certificates through certSource_, which outlives the node.
 * close cancels life_, stopping in-flight requests, and joins the loop; the destructor calls it.
 */
#include "internal/tailnet/loopback.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "internal/base/base64.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/hostport.hpp"
#include "internal/base/path.hpp"
#include "internal/base/random.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace tailnet {

namespace {

using base::Json;

// Name of the state file inside opts.dir, read by loadState and written by saveState.
constexpr std::string_view stateFile = "tailscaled.state";
// A cached certificate is renewed once less than this is left of it.
constexpr int64_t renewBeforeSeconds = 30 * 24 * 3600;

// n random bytes as 2n lowercase hex characters: 32 bytes give a 64-character machine key after
// "mkey:", and 2 bytes a 4-character profile ID.
std::string hexBytes(size_t n) {
  std::string out;
  for (unsigned char c : base::randomBytes(n)) out += fmt::format("{:02x}", c);
  return out;
}

// The message of an error answer, else its status.
std::string answerError(const httpx::OutboundResponse& r) {
  // The body's message is used only when the body is a JSON object with a non-empty "message".
  // Otherwise the text is the numeric status followed by httpx::statusText of it.
  auto v = base::parseJSON(r.body);
  if (v && v->is_object() && !base::textMember(*v, "message").empty()) return base::textMember(*v, "message");
  return fmt::format("the control server answered {} {}", r.status, httpx::statusText(r.status));
}

// When the PEM certificate (the first of a chain) ends; nothing when it doesn't read or isn't
// for name.
std::optional<std::time_t> certificateEnd(const std::string& pem, const std::string& name) {
  // Only the first PEM block is read. The certificate is parsed into its own object, so the memory
  // buffer can be freed at once.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!x) return std::nullopt;
  std::tm end{};
  // X509_check_host returns 1 only on a name match. The end date must also convert, or the
  // certificate counts as unreadable.
  bool ok = X509_check_host(x, name.data(), name.size(), 0, nullptr) == 1 &&
            ASN1_TIME_to_tm(X509_get0_notAfter(x), &end) == 1;
  X509_free(x);
  if (!ok) return std::nullopt;
  // ASN1_TIME_to_tm yields UTC fields, so timegm, not mktime, turns them into a time_t.
  return ::timegm(&end);
}

// Whether the PEM certificate is good for name for a while yet.
bool freshCertificate(const std::string& pem, const std::string& name, std::time_t now) {
  auto end = certificateEnd(pem, name);
  // Fresh means more than 30 days left: a certificate ending in 29 days, or one for another name,
  // is fetched again.
  return end && *end > now + renewBeforeSeconds;
}

}  // namespace

// The HTTP client's timeout matches the per-request timeout. certSource_ gets a back pointer so
// TLS listeners can reach this node.
LoopbackNode::LoopbackNode(LoopbackOptions opts)
    : lopts_(opts), client_(httpx::OutboundOptions{.timeout = opts.requestTimeout}) {
  certSource_->node = this;
}

// close first stops the loop and cancels requests. Clearing the pointer under the source's mutex
// means a listener still holding certSource_ gets "the node is closed" instead of a freed node.
LoopbackNode::~LoopbackNode() {
  close();
  base::MutexLock lock(certSource_->mu);
  certSource_->node = nullptr;
}

// An injected clock, if given, replaces the system time.
std::time_t LoopbackNode::now() const { return lopts_.clock ? lopts_.clock() : std::time(nullptr); }

void LoopbackNode::logf(std::string_view line) const {
  if (opts_.logf) opts_.logf(line);
}

base::Status LoopbackNode::start(const Options& opts) {
  base::WriterLock lock(mu_);
  if (started_) return base::fail("the node was started already");
  if (opts.dir.empty() || opts.hostname.empty()) return base::fail("a node needs a state folder and a host name");
  opts_ = opts;
  controlURL_ = opts.controlURL.empty() ? std::string(defaultControlURL) : opts.controlURL;
  while (controlURL_.ends_with("/")) controlURL_.pop_back();
  if (auto s = jsonfile::MkdirPrivate(base::joinPath({opts.dir, "certs"})); !s) return s;
  if (auto s = loadState(); !s) return s;
  status_ = Status{};
  status_.backendState = std::string(stateNoState);
  started_ = true;
  logf(fmt::format("starting with control server {}", controlURL_));
  loop_ = std::jthread([this] { run(); });
  return {};
}

// A second call returns at once. closed_ is set first and waiters are woken, so run and up see it.
// Cancelling life_ aborts requests in flight, so the join does not wait out a request timeout.
void LoopbackNode::close() {
  {
    base::WriterLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (started_) status_.backendState = std::string(stateStopped);
  }
  changed_.notify_all();
  life_.cancel();
  if (loop_.joinable()) loop_.join();
}

// waitFor returns true once closed_ is set, ending the thread. Otherwise the next step comes one
// poll interval later.
void LoopbackNode::run() {
  for (;;) {
    step();
    base::WriterLock lock(mu_);
    if (changed_.waitFor(mu_, lopts_.pollInterval, [this]() REQUIRES(mu_) { return closed_; })) return;
  }
}

// Each request gets its own timeout and is tied to life_ while it runs, so close cancels it; the
// hook is removed after send. Only non-GET requests carry a JSON body, so GET callers pass
// nullptr.
base::Result<httpx::OutboundResponse> LoopbackNode::call(const base::Context& ctx, std::string_view method,
                                                         const std::string& path, const Json& body) {
  base::Context c = ctx.withTimeout(lopts_.requestTimeout);
  uint64_t id = life_.onDone([c] { c.cancel(); });
  httpx::OutboundRequest req;
  req.method = std::string(method);
  req.url = controlURL_ + path;
  if (method != "GET") {
    req.header.set("Content-Type", "application/json");
    req.body = base::encodeCompact(body);
  }
  auto r = client_.send(c, req);
  life_.removeOnDone(id);
  if (!r) {
    // Go's form for a request that got no answer, which the connector's login diagnosis knows.
    std::string verb = method == "GET" ? "Get" : "Post";
    return base::fail(
        base::Error::wrapping(fmt::format("{} {}: {}", verb, base::quote(req.url), r.error().message()), r.error()));
  }
  return r;
}

// The key and flags are copied under mu_, and the network calls run without it, so status queries
// are not blocked by a slow server. One step does one phase: verify the server, or register, or
// poll.
void LoopbackNode::step() {
  std::string machineKey;
  bool known, registered;
  {
    base::WriterLock lock(mu_);
    if (closed_) return;
    machineKey = machineKey_;
    known = knownServer_;
    registered = registered_;
  }
  const base::Context& ctx = life_;
  if (!known) {
    auto r = call(ctx, "GET", "/key", nullptr);
    if (!r) return setLoggedOut(r.error().message());
    auto v = base::parseJSON(r->body);
    // The server must answer 200 with a JSON object whose "server" member matches. knownServer_ is
    // set only on success, so a failed check is repeated on the next step.
    if (r->status != 200 || !v || !v->is_object() || base::textMember(*v, "server") != "loopctl")
      return setLoggedOut(
          fmt::format("{} is not a development control server (GET /key answered {})", controlURL_, r->status));
    base::WriterLock lock(mu_);
    knownServer_ = true;
  }
  if (!registered) {
    Json tags = Json::array();
    for (const auto& t : opts_.tags) tags.push_back(t);
    auto r = call(ctx, "POST", "/machine/register",
                  Json{{"machineKey", machineKey},
                       {"hostname", opts_.hostname},
                       {"authKey", opts_.authKey},
                       {"tags", tags},
                       {"os", "linux"},
                       {"app", opts_.app}});
    if (!r) return setLoggedOut(r.error().message());
    // A refused registration reports the server's message. A 200 reply goes to applyState, which
    // sets registered_ only if it holds a self object.
    if (r->status != 200) return setLoggedOut(answerError(*r));
    auto v = base::parseJSON(r->body);
    if (!v || !v->is_object()) return setLoggedOut("the control server's answer to the login isn't a JSON object");
    return applyState(*v);
  }
  auto r = call(ctx, "POST", "/machine/poll", Json{{"machineKey", machineKey}});
  // A poll with no answer only records health, leaving the last state, peers and address in place.
  if (!r) {
    base::WriterLock lock(mu_);
    status_.health = {"not connected to the control server: " + r.error().message()};
    return;
  }
  // 401 means the server no longer knows this machine. Clearing registered_ makes the next step
  // register again.
  if (r->status == 401) {
    {
      base::WriterLock lock(mu_);
      registered_ = false;
    }
    return setLoggedOut(answerError(*r));
  }
  auto v = base::parseJSON(r->body);
  if (r->status != 200 || !v || !v->is_object()) {
    base::WriterLock lock(mu_);
    status_.health = {"the control server's poll failed: " + answerError(*r)};
    return;
  }
  applyState(*v);
}

// Logs only when the health text changes, so a server that stays unreachable is logged once, not
// every poll. Clearing loopback_ makes bindPort fail until the node is registered again.
void LoopbackNode::setLoggedOut(const std::string& why) {
  std::string line;
  {
    base::WriterLock lock(mu_);
    if (closed_) return;
    std::string health = std::string(loggedOutPrefix) + why;
    if (status_.health.size() != 1 || status_.health[0] != health) line = "can't log in: " + why;
    status_.backendState = std::string(stateNeedsLogin);
    status_.authURL.clear();
    status_.health = {health};
    status_.self.reset();
    status_.peers.clear();
    peersByAddr_.clear();
    loopback_.clear();
  }
  changed_.notify_all();
  if (!line.empty()) logf(line);
}

// Builds a fresh Status from the answer and replaces the old one whole, so peers or users missing
// from the answer vanish. loopback_ and registered_ change only when the answer has a self object.
void LoopbackNode::applyState(const Json& v) {
  std::string oldState, newURL, saveErr;
  {
    base::WriterLock lock(mu_);
    if (closed_) return;
    oldState = status_.backendState;
    Status st;
    st.backendState = base::textMember(v, "state");
    st.authURL = base::textMember(v, "authURL");
    httpsCertificates_ = base::flagMember(v, "httpsCertificates");
    magicDNS_ = base::flagMember(v, "magicDNS");
    if (auto self = v.find("self"); self != v.end() && self->is_object()) {
      SelfStatus s;
      s.id = base::textMember(*self, "id");
      s.dnsName = base::textMember(*self, "name");
      s.hostName = base::textMember(*self, "hostname");
      s.userId = base::textMember(*self, "userId");
      s.tags = base::textsMember(*self, "tags");
      s.addresses = base::textsMember(*self, "addresses");
      if (auto t = base::parseRFC3339(base::textMember(*self, "keyExpiry")); t) s.keyExpiry = *t;
      s.keyExpired = base::flagMember(*self, "keyExpired");
      s.inNetworkMap = base::flagMember(*self, "inNetworkMap");
      st.self = s;
      loopback_ = base::textMember(*self, "loopback");
      registered_ = true;
    }
    if (auto users = v.find("users"); users != v.end() && users->is_array())
      for (const auto& u : *users)
        if (u.is_object())
          st.users[base::textMember(u, "id")] =
              UserProfile{base::textMember(u, "loginName"), base::textMember(u, "displayName")};
    peersByAddr_.clear();
    if (auto peers = v.find("peers"); peers != v.end() && peers->is_array()) {
      for (const auto& p : *peers) {
        if (!p.is_object()) continue;
        PeerStatus peer{base::textMember(p, "id"),     base::textMember(p, "name"),   base::textMember(p, "hostname"),
                        base::flagMember(p, "online"), base::textMember(p, "userId"), base::textsMember(p, "tags")};
        // Every peer is listed in the status, but only authorized peers can be found by address in
        // whoIs.
        if (base::flagMember(p, "authorized")) {
          WhoIs w;
          w.tagged = !peer.tags.empty();
          w.tags = peer.tags;
          w.stableID = peer.id;
          // Device name is the first label of the DNS name: "a.b.c." gives "a"; a name without
          // dots is kept whole.
          w.deviceName = peer.dnsName.substr(0, peer.dnsName.find('.'));
          // Placeholder user. It stays for tagged peers, and also for untagged peers whose userId
          // is not among this answer's users.
          w.user = UserProfile{"tagged-devices", "Tagged Devices"};
          if (!w.tagged)
            if (auto u = st.users.find(peer.userId); u != st.users.end()) w.user = u->second;
          std::vector<std::string> addrs = base::textsMember(p, "addresses");
          // The peer's loopback address is looked up as well. Empty addresses are skipped, and all
          // of a peer's addresses share one WhoIs.
          addrs.push_back(base::textMember(p, "loopback"));
          auto shared = std::make_shared<const WhoIs>(std::move(w));
          for (const auto& a : addrs)
            if (!a.empty()) peersByAddr_[a] = shared;
        }
        st.peers.push_back(std::move(peer));
      }
    }
    status_ = std::move(st);
    // Each distinct auth URL is announced once; a repeat of the last one is not shown again.
    if (!status_.authURL.empty() && status_.authURL != announcedURL_) newURL = announcedURL_ = status_.authURL;
    // The state is saved only once running with a self. The write happens while mu_ is held; its
    // error is logged after the lock is released.
    if (status_.self && status_.backendState == stateRunning)
      if (auto s = saveState(); !s) saveErr = s.error().message();
  }
  changed_.notify_all();
  // Compares the old state with the answer's "state" member.
  if (const std::string state = base::textMember(v, "state"); oldState != state)
    logf(fmt::format("state {} -> {}", oldState, state));
  if (!newURL.empty() && opts_.userLogf) opts_.userLogf(fmt::format("To log in this node, go to: {}", newURL));
  if (!saveErr.empty()) logf("can't save the node's state: " + saveErr);
}

// --- the state file ---------------------------------------------------------------------------------

base::Status LoopbackNode::loadState() {
  // Two tidy passes: the state file's temporaries, then certs temporaries for .crt and .key
  // targets. The second pass runs only if the first succeeded, and a failure is only logged.
  const std::string path = base::joinPath({opts_.dir, stateFile});
  // A write cut short by the end of the process leaves its temporary file behind, holding the
  // machine key or a certificate's private key. Only this node writes in its folder, and it
  // writes nothing before it has started.
  auto tidy = jsonfile::RemoveStaleTemporaries(path);
  if (tidy)
    tidy = jsonfile::RemoveStaleTemporaries(base::joinPath({opts_.dir, "certs"}), [](std::string_view target) {
      return target.ends_with(".crt") || target.ends_with(".key");
    });
  if (!tidy) logf("can't remove a temporary file left by an earlier run: " + tidy.error().message());
  auto raw = jsonfile::ReadFile(path);
  // A missing file means a first run: a new machine key is made, and it is written only by the
  // first saveState. Any other read error fails start.
  if (!raw) {
    if (!base::isNotExist(raw.error())) return base::fail(raw.error());
    machineKey_ = "mkey:" + hexBytes(32);
    return {};
  }
  auto v = base::parseJSON(*raw);
  if (!v || !v->is_object()) return base::fail(fmt::format("{} is not a JSON object", path));
  // An absent member reads as empty. A member that isn't a string, or isn't valid base64, is an
  // error naming the file and member.
  auto member = [&](std::string_view name) -> base::Result<std::string> {
    auto it = v->find(name);
    if (it == v->end()) return std::string();
    if (!it->is_string()) return base::fail(fmt::format("{}: {} is not base64 text", path, name));
    auto bytes = base::base64Decode(it->get<std::string>());
    if (!bytes) return base::fail(base::wrap(fmt::format("{}: {}", path, name), bytes.error()));
    return bytes;
  };
  auto key = member("_machinekey");
  if (!key) return base::fail(key.error());
  // An existing file must hold a machine key. An empty profile is allowed, and saveState then
  // makes one.
  if (key->empty()) return base::fail(fmt::format("{} holds no machine key", path));
  auto profile = member("_current-profile");
  if (!profile) return base::fail(profile.error());
  machineKey_ = *key;
  profileID_ = *profile;
  return {};
}

// Called from applyState with mu_ held and status_.self set. The profile ID is made once and
// reused. Profiles and prefs are written as compact JSON, base64-encoded, like the other members.
base::Status LoopbackNode::saveState() {
  const SelfStatus& self = *status_.self;
  if (profileID_.empty()) profileID_ = hexBytes(2);
  std::string login;
  if (auto u = status_.users.find(self.userId); u != status_.users.end()) login = u->second.loginName;
  std::string name = self.dnsName;
  if (name.ends_with(".")) name.pop_back();
  Json tags = Json::array();
  for (const auto& t : opts_.tags) tags.push_back(t);
  Json profiles{{profileID_,
                 {{"ID", profileID_},
                  {"Name", name},
                  {"NodeID", self.id},
                  {"ControlURL", controlURL_},
                  {"UserProfile", {{"ID", self.userId}, {"LoginName", login}}}}}};
  Json prefs{{"ControlURL", controlURL_}, {"Hostname", opts_.hostname}, {"AdvertiseTags", tags}};
  Json file{{"_current-profile", base::base64Encode(profileID_)},
            {"_machinekey", base::base64Encode(machineKey_)},
            {"_profiles", base::base64Encode(base::encodeCompact(profiles))},
            {"profile-" + profileID_, base::base64Encode(base::encodeCompact(prefs))}};
  return jsonfile::Save(base::joinPath({opts_.dir, stateFile}), file);
}

// --- queries ----------------------------------------------------------------------------------------

base::Result<Status> LoopbackNode::status(const base::Context& ctx) {
  // A cancelled context fails before the lock is taken. A started node returns a copy of its
  // status.
  if (auto e = ctx.err()) return base::fail(*e);
  base::WriterLock lock(mu_);
  if (!started_) return base::fail("node not started");
  return status_;
}

std::string LoopbackNode::loopbackAddress() const {
  base::WriterLock lock(mu_);
  return loopback_;
}

base::Status LoopbackNode::up(const base::Context& ctx) {
  // The callback takes and releases mu_ before notifying. A waiter that has checked ctx.done() but
  // not yet gone to sleep holds mu_, so this wake-up can't fall between its check and its sleep
  // and be lost.
  uint64_t id = ctx.onDone([this] {
    { base::WriterLock lock(mu_); }
    changed_.notify_all();
  });
  bool running, closed;
  {
    base::WriterLock lock(mu_);
    changed_.wait(mu_, [&]() REQUIRES(mu_) { return closed_ || ctx.done() || status_.backendState == stateRunning; });
    running = !closed_ && status_.backendState == stateRunning;
    closed = closed_;
  }
  ctx.removeOnDone(id);
  // Running wins over closed, and closed over the context's error.
  if (running) return {};
  if (closed) return base::fail("the node is closed");
  return base::fail(*ctx.err());
}

base::Result<std::unique_ptr<httpx::Listener>> LoopbackNode::listen(const base::Context& ctx, int port) {
  // Port 0 is accepted and binds any free port.
  if (port < 0 || port > 65535) return base::fail(fmt::format("port {} is out of range", port));
  if (auto s = up(ctx); !s) return base::fail(s.error());
  return bindPort(port);
}

base::Result<std::unique_ptr<httpx::Listener>> LoopbackNode::listenTLS(const base::Context& ctx, int port) {
  if (port < 0 || port > 65535) return base::fail(fmt::format("port {} is out of range", port));
  if (auto s = up(ctx); !s) return base::fail(s.error());
  {
    base::WriterLock lock(mu_);
    // Certificate support is checked here and again in each handshake, since a later poll can turn
    // it off.
    if (std::string off = certificatesOff(); !off.empty()) return base::fail(off);
  }
  auto ln = bindPort(port);
  if (!ln) return ln;
  (*ln)->useTLS(httpx::TLSConfig::fromSource([src = certSource_]() -> base::Result<httpx::PEMPair> {
    base::MutexLock lock(src->mu);
    if (!src->node) return base::fail("the node is closed");
    return src->node->handshakePair(*src);
  }));
  return ln;
}

// A refused bind is retried only for ports 1 to 1023 failing with EACCES, at port +
// privilegedPortShift; moved_ records that. A later direct bind clears the stale entry.
base::Result<std::unique_ptr<httpx::Listener>> LoopbackNode::bindPort(int port) {
  std::string host = loopbackAddress();
  if (host.empty()) return base::fail("the node has no address yet");
  auto listenTCP = lopts_.listenTCP ? lopts_.listenTCP : &httpx::Listener::listenTCP;
  auto ln = listenTCP(fmt::format("{}:{}", host, port));
  if (ln || port == 0 || port >= 1024 || !base::hasErrno(ln.error(), EACCES)) {
    if (ln) {
      base::WriterLock lock(mu_);
      moved_.erase(port);
    }
    return ln;
  }
  const int moved = port + privilegedPortShift;
  logf(fmt::format("this process may not listen on port {}; serving it on {}:{} instead", port, host, moved));
  ln = listenTCP(fmt::format("{}:{}", host, moved));
  if (ln) {
    base::WriterLock lock(mu_);
    moved_[port] = moved;
  }
  return ln;
}

// Reports the port actually listened on for a requested port, or the port itself if it was never
// moved.
int LoopbackNode::servedPort(int port) const {
  base::ReaderLock lock(mu_);
  auto it = moved_.find(port);
  return it == moved_.end() ? port : it->second;
}

// Callers hold mu_. An empty string means certificates are available.
std::string LoopbackNode::certificatesOff() const {
  if (!magicDNS_) return "this tailnet does not have MagicDNS enabled, so the node has no name to certify";
  if (!httpsCertificates_) return "this tailnet does not have HTTPS certificates enabled";
  return "";
}

// The caller holds src.mu, which guards src. A cached pair for the same name that has not expired
// is returned without a fetch while before renewAt or before retryAt. Example: a pair ending in 20
// days is past renewAt, so a fetch is tried. If it fails, the pair is kept and retryAt = t + 60.
base::Result<httpx::PEMPair> LoopbackNode::handshakePair(CertSource& src) {
  std::string name;
  {
    base::WriterLock lock(mu_);
    if (closed_) return base::fail("the node is closed");
    if (std::string off = certificatesOff(); !off.empty()) return base::fail(off);
    if (!status_.self || status_.self->dnsName.empty()) return base::fail("the node has no DNS name yet");
    name = status_.self->dnsName;
  }
  if (name.ends_with(".")) name.pop_back();
  const std::time_t t = now();
  const bool have = src.name == name && t < src.expires;
  if (have && (t < src.renewAt || t < src.retryAt)) return src.pair;
  // Uses life_, so close aborts the fetch. certPair may answer from the disk cache without a
  // request.
  auto fetched = certPair(life_, name);
  if (!fetched) {
    // A renewal that fails leaves the pair in use while it lasts, and is tried again a minute
    // on, so that handshakes don't each wait for the control server meanwhile.
    if (have) {
      logf(fmt::format("can't renew the certificate for {}: {}", name, fetched.error().message()));
      src.retryAt = t + 60;
      return src.pair;
    }
    return base::fail(fetched.error());
  }
  auto end = certificateEnd(fetched->certPEM, name);
  // A fetched certificate for another name is rejected. The cache changes only on success, which
  // also clears retryAt.
  if (!end) return base::fail(fmt::format("the certificate for {} is not one for that name", name));
  src.name = name;
  src.pair = httpx::PEMPair{fetched->certPEM, fetched->keyPEM};
  src.expires = *end;
  src.renewAt = *end - renewBeforeSeconds;
  src.retryAt = 0;
  return src.pair;
}

base::Result<WhoIs> LoopbackNode::whoIs(const base::Context& ctx, std::string_view addr) {
  std::string machineKey;
  std::shared_ptr<const WhoIs> known;
  // If addr does not split into host and port, the map is skipped and the server is asked.
  const auto ip = base::splitHostPort(addr);
  {
    base::ReaderLock lock(mu_);
    if (!registered_) return base::fail("the node isn't logged in");
    // The network map of the last poll answers at once; only an address it doesn't know (a
    // device added since, or none) is asked of the control server.
    if (ip)
      if (auto it = peersByAddr_.find(*ip); it != peersByAddr_.end()) known = it->second;
    if (!known) machineKey = machineKey_;
  }
  if (known) return *known;  // copied outside the lock, which every request takes
  auto r = call(ctx, "POST", "/machine/whois", Json{{"machineKey", machineKey}, {"addr", addr}});
  if (!r) return base::fail(r.error());
  if (r->status != 200) return base::fail(fmt::format("who-is {}: {}", addr, answerError(*r)));
  auto v = base::parseJSON(r->body);
  if (!v || !v->is_object()) return base::fail(fmt::format("who-is {}: the answer isn't a JSON object", addr));
  WhoIs w;
  w.tagged = base::flagMember(*v, "tagged");
  w.tags = base::textsMember(*v, "tags");
  w.stableID = base::textMember(*v, "id");
  w.deviceName = base::textMember(*v, "name");
  // Without a "user" object, the WhoIs keeps its default user.
  if (auto u = v->find("user"); u != v->end() && u->is_object())
    w.user = {base::textMember(*u, "loginName"), base::textMember(*u, "displayName")};
  return w;
}

base::Result<CertPair> LoopbackNode::certPair(const base::Context& ctx, std::string_view domainIn) {
  std::string domain(domainIn);
  if (domain.ends_with(".")) domain.pop_back();
  std::string machineKey;
  bool cacheable;
  {
    base::WriterLock lock(mu_);
    if (!registered_) return base::fail("the node isn't logged in");
    machineKey = machineKey_;
    // The disk cache is used only while the tailnet allows certificates.
    cacheable = httpsCertificates_ && magicDNS_;
  }
  // The name becomes a file name under certs, so names with '/' or a leading '.' (which covers
  // "..") are refused.
  if (domain.empty() || domain.find('/') != std::string::npos || domain.starts_with("."))
    return base::fail(fmt::format("{} is not a DNS name", base::quote(domain)));
  const std::string certPath = base::joinPath({opts_.dir, "certs", domain + ".crt"});
  const std::string keyPath = base::joinPath({opts_.dir, "certs", domain + ".key"});
  if (cacheable) {
    auto cert = jsonfile::ReadFile(certPath);
    auto key = jsonfile::ReadFile(keyPath);
    // A cached pair is used only if both files read and the certificate matches the domain with
    // more than 30 days left.
    if (cert && key && freshCertificate(*cert, domain, now())) return CertPair{*cert, *key};
  }
  auto r = call(ctx, "POST", "/machine/cert", Json{{"machineKey", machineKey}, {"domain", domain}});
  if (!r) return base::fail(r.error());
  if (r->status != 200) return base::fail(fmt::format("getting a certificate for {}: {}", domain, answerError(*r)));
  auto v = base::parseJSON(r->body);
  if (!v || !v->is_object() || base::textMember(*v, "cert").empty() || base::textMember(*v, "key").empty())
    return base::fail(fmt::format("getting a certificate for {}: the answer holds no certificate pair", domain));
  CertPair pair{base::textMember(*v, "cert"), base::textMember(*v, "key")};
  // Trailing newlines are stripped before each write. The key is written before the certificate,
  // and either failure returns an error even though the pair was fetched.
  auto save = [](const std::string& path, std::string pem) {
    while (pem.ends_with("\n")) pem.pop_back();
    return jsonfile::SaveEncoded(path, pem);
  };
  if (auto s = save(keyPath, pair.keyPEM); !s) return base::fail(s.error());
  if (auto s = save(certPath, pair.certPEM); !s) return base::fail(s.error());
  logf(fmt::format("got a certificate for {}", domain));
  return pair;
}

// Each call makes a new node with its own copy of opts.
Factory loopbackFactory(LoopbackOptions opts) {
  return [opts]() -> std::unique_ptr<Node> { return std::make_unique<LoopbackNode>(opts); };
}

}  // namespace tailnet
