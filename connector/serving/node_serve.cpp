// An app node's background work once it has started: a serve loop on each tailnet port, the
// certificate keeper, and the cache of the app's site manifest.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "connector/serving/listeners.hpp"
#include "connector/serving/node.hpp"
#include "internal/base/log.hpp"
#include "internal/httpx/tls.hpp"

namespace connector {

base::Status appNode::spawnTask(std::string_view name, std::function<void()> f) {
  if (!started_) return {};
  auto s = tasks_.start(name, std::move(f));
  // A closing node refuses tasks by design: that is no failure of the caller's.
  if (!s && ctx_.done()) return {};
  return s;
}

base::Result<std::unique_ptr<httpx::Listener>> appNode::listen(int port) {
  if (!dev_.TLSCert) return srv_->listenTLS(ctx_, port);
  // A development certificate: the node's own plain port, wrapped in TLS that presents it.
  if (auto s = srv_->up(ctx_); !s) return base::fail(s.error());
  auto ln = srv_->listen(ctx_, port);
  if (!ln) return base::fail(ln.error());
  auto tls = httpx::TLSConfig::fromPEM({dev_.TLSCert->certPEM, dev_.TLSCert->keyPEM});
  if (!tls) return base::fail(tls.error());
  (*ln)->useTLS(*tls);
  return ln;
}

void appNode::serve(int port, httpx::Handler handler, std::function<void(bool, const std::string&)> report) {
  int attempt = 0;
  for (;;) {
    base::Status failure;
    auto ln = listen(port);
    if (ln) {
      std::shared_ptr<httpx::Listener> listener = std::move(*ln);
      const int served = srv_->servedPort(port);
      {
        base::WriterLock lock(mu_);
        if (served == port)
          servedOn_.erase(port);
        else
          servedOn_[port] = served;
      }
      // The watcher may have missed the moment the node came up; the status now has the name.
      if (auto st = srv_->status(ctx_.withTimeout(wait_.statusTimeout))) applyStatus(*st);
      if (port == 443) warmCertificate();
      report(true, "");
      // A person looks here for where the app is: a port served elsewhere is named, with why.
      const std::string elsewhere =
          served == port ? ""
                         : fmt::format(" (port {} is served on {}: this process may not listen on it)", port, served);
      if (port == 443)
        logf(fmt::format("serving {} -> {}{}", tailnetURL(DNSName(), served), upstream(), elsewhere));
      else
        logf(fmt::format("admin API on {}{}", tailnetURL(DNSName(), served), elsewhere));
      httpx::ServerOptions opts;
      opts.headerTimeout = std::chrono::seconds(30);
      opts.idleTimeout = std::chrono::seconds(120);
      opts.maxHeaderBytes = 64 * 1024;
      opts.errorLog = [this](std::string_view line) { logf(std::string(line)); };
      // The front door's requests wait on sockets, the client's and the app's: fibers serve
      // them on a few threads. The admin API's handlers wait on the tailnet's services.
      opts.fibers = port == 443;
      auto server = std::make_shared<httpx::Server>(handler, opts);
      // Closing the node closes the server, which ends the serve below.
      uint64_t closer = ctx_.onDone([server, listener] {
        listener->close();
        server->close();
      });
      failure = server->serve(*listener);
      ctx_.removeOnDone(closer);
      listener->close();
      server->close();
      report(false, "");
    } else {
      failure = base::fail(ln.error());
    }
    if (ctx_.done()) return;
    const std::string text = failure ? std::string("the server stopped") : failure.error().message();
    report(false, text);
    logf(fmt::format("can't serve :{} yet: {}", port, ln ? text : listenFailureText(ln.error())));
    ++attempt;
    auto pause = std::min<std::chrono::milliseconds>(wait_.serveRetryStep * attempt, wait_.serveRetryMax);
    if (!ctx_.sleep(pause)) return;
  }
}

std::string tailnetURL(std::string_view dnsName, int port) {
  if (port == 443) return fmt::format("https://{}/", dnsName);
  return fmt::format("https://{}:{}/", dnsName, port);
}

int appNode::servedOn(int port) const {
  auto it = servedOn_.find(port);
  return it == servedOn_.end() ? port : it->second;
}

std::string listenFailureText(const base::Error& err, const std::string& procRoot) {
  std::string text = err.message();
  if (!base::hasErrno(err, EADDRINUSE)) return text;
  // The listener's own form of the failure, "listen tcp HOST:PORT: address already in use".
  static const RE2 taken(R"(listen tcp (\S+): )");
  std::string hostport;
  if (!RE2::PartialMatch(text, taken, &hostport)) return text;
  auto holders = holdersOf(procRoot, hostport);
  if (!holders) return text;
  std::vector<std::string> who;
  for (const listener& l : *holders) {
    const std::string name = l.name.empty() ? "?" : l.name;
    std::string one = l.pid == 0 ? fmt::format("held by a process this user can't see on {}", l.addr)
                                 : fmt::format("held by pid {} ({}) on {}", l.pid, name, l.addr);
    if (std::find(who.begin(), who.end(), one) == who.end()) who.push_back(std::move(one));
  }
  for (const auto& w : who) text += "; " + w;
  return text;
}

void appNode::warmCertificate() {
  {
    base::WriterLock lock(mu_);
    if (cert_ != certState::none) return;
    cert_ = certState::fetching;
  }
  if (auto s = spawnTask("certificate keeper", [this] { keepCertificate(); }); !s) {
    logf("can't keep its HTTPS certificate fresh: " + s.error().message());
    base::WriterLock lock(mu_);
    cert_ = certState::none;  // the serve loop's next listen tries again
  }
}

void appNode::keepCertificate() {
  auto retry = wait_.certRetry;
  for (;;) {
    base::Status s = checkCertificate(ctx_.withTimeout(wait_.certTimeout));
    if (ctx_.done()) return;
    noteCertificate(s ? std::string() : s.error().message());
    if (!ctx_.sleep(s ? wait_.certRefresh : retry)) return;
    retry = s ? wait_.certRetry : std::min(retry * 2, wait_.certRetryMax);
  }
}

namespace {

// Whether the first certificate of a PEM chain names host.
base::Status certificateNames(const std::string& pem, const std::string& host) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return base::fail("out of memory");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return base::fail("the development certificate can't be parsed");
  int ok = X509_check_host(cert, host.data(), host.size(), 0, nullptr);
  X509_free(cert);
  if (ok != 1) return base::fail(fmt::format("x509: certificate is not valid for {}", host));
  return {};
}

}  // namespace

base::Status appNode::checkCertificate(const base::Context& ctx) {
  const std::string name = DNSName();
  if (name.empty()) return base::fail("the node has no MagicDNS name yet");
  if (dev_.TLSCert) return certificateNames(dev_.TLSCert->certPEM, name);
  if (!srv_) return base::fail("the node isn't started");
  auto pair = srv_->certPair(ctx, name);
  if (!pair) return base::fail(pair.error());
  return {};
}

void appNode::noteCertificate(const std::string& errText) {
  std::string line;
  {
    base::WriterLock lock(mu_);
    if (cert_ == certState::none) return;
    if (errText.empty()) {
      if (cert_ == certState::ready) return;
      cert_ = certState::ready;
      certErr_.clear();
      line = "HTTPS certificate ready";
    } else {
      if (errText == certErr_) return;
      cert_ = certState::failed;
      certErr_ = errText;
      line = "can't get its HTTPS certificate: " + errText;
    }
  }
  logf(line);
}

void appNode::refreshMeta() {
  const App a = app();
  metaClient client(loopbackMetaTransport(metaHTTP_));
  std::optional<base::Error> problem;
  auto [manifest, err] = fetchSiteManifest(ctx_.withTimeout(wait_.metaTimeout), client, upstream(), a, &problem);
  {
    base::WriterLock lock(mu_);
    meta_ = manifest;
    metaAt_ = now_();
    metaErr_ = err ? std::nullopt : std::optional(err.error());
  }
  if (!err && !ctx_.done())
    logf("couldn't read the app's page for zantrobel.json (will retry): " + err.error().message());
  // The app's own fault, and the page alone still gives a manifest: said once per fetch.
  if (problem) logf("the web manifest isn't used for zantrobel.json: " + problem->message());
}

SiteManifest appNode::siteManifest() {
  bool due;
  {
    base::WriterLock lock(mu_);
    due = !meta_ || (metaErr_ && now_() - metaAt_ > wait_.metaRetry);
  }
  if (due) refreshMeta();
  base::WriterLock lock(mu_);
  return *meta_;
}

}  // namespace connector
