/*
 * Runs one embedded tailnet node per published app and keeps a record of it that requests and
 * control replies read. The constructor builds the reverse proxy to the app. start configures and
 * starts the embedded node, then spawns the status watcher, the serve loops on 443 and the admin
 * port, and a manifest refresh, all as tasks that close cancels and waits for. The watcher polls
 * the node's status and folds it into fields under mu_ through applyStatus, which status() later
 * turns into a state, URLs and login diagnostics. Tagged devices' open requests are tracked apart
 * under connMu_ so that dropGuest can cut them, and free functions read or clear a node's saved
 * state folder.
 */
#include "connector/serving/node.hpp"

#include <algorithm>

#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "connector/serving/admingate.hpp"
#include "connector/serving/frontdoor.hpp"
#include "connector/serving/logfile.hpp"
#include "internal/base/base64.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/jsonfile/jsonfile.hpp"
#include "internal/policy/tags.hpp"

namespace connector {

// For stateDir "/s" and slug "blog" the folder is /s, nodes and blog joined; start creates it and
// keeps tailscaled.state and backend.log there.
std::string nodeDir(const std::string& stateDir, const std::string& slug) {
  return base::joinPath({stateDir, "nodes", slug});
}

appNode::appNode(const App& app, const std::string& stateDir, const devOptions& dev, tailnet::Factory factory,
                 nodeOptions opts)
    : dir_(nodeDir(stateDir, app.Slug)),
      slug_(app.Slug),
      dev_(dev),
      host_(std::move(opts.host)),
      guests_(std::move(opts.guests)),
      routes_(std::move(opts.routes)),
      wait_(opts.wait),
      now_(std::move(opts.now)),
      factory_(std::move(factory)),
      tasks_(fmt::format("[{}] node", app.Slug), ctx_),
      app_(std::make_shared<const App>(app)) {
  // Dials to the app give up after 5 s. Errors from the app and from reading the client's request
  // body go to the handlers made here, and the proxy's own log lines get the slug in front through
  // logf.
  httpx::ProxyOptions po;
  po.client.dialTimeout = std::chrono::seconds(5);
  // One pool per app, in this node's one proxy: at most 16 idle connections to the app, each
  // kept 90 s, however many threads or event loops serve the front door.
  po.client.maxIdle = 16;
  po.client.idleTimeout = std::chrono::seconds(90);
  po.onError = upstreamErrorHandler(*this);
  po.onBodyError = requestBodyErrorHandler();
  po.errorLog = [this](std::string_view line) { logf(std::string(line)); };
  proxy_ = std::make_unique<httpx::ReverseProxy>(po);
  // Manifest fetches use this separate client, which refreshMeta wraps in a loopback transport.
  metaHTTP_ = std::make_shared<httpx::Client>();
}

// Destroying the node closes it first, so its tasks, which reach it through captured pointers,
// have ended before any member goes.
appNode::~appNode() { close(); }

void appNode::logf(const std::string& line) const { base::logParts({"[", slug_, "] ", line}); }

void appNode::setOwner(const std::string& login) {
  base::WriterLock lock(mu_);
  cfgOwner_ = login;
}

base::Status appNode::setApp(const App& app) {
  bool changed;
  {
    base::WriterLock lock(mu_);
    // Only these fields count as a change worth logging; the new app replaces the old whatever
    // differs.
    changed = app_->Name != app.Name || app_->Port != app.Port || app_->Shareable != app.Shareable ||
              app_->Run != app.Run || app_->Dir != app.Dir;
    app_ = std::make_shared<const App>(app);
  }
  if (changed) logf(fmt::format("now proxying {} to 127.0.0.1:{}", base::quote(app.Name), app.Port));
  // Before start, spawnTask runs nothing and reports success, so the refresh only happens on a
  // started node.
  return spawnTask("manifest refresh", [this] { refreshMeta(); });
}

App appNode::app() const {
  return *appShared();  // copied outside the lock, which every request takes several times
}

std::shared_ptr<const App> appNode::appShared() const {
  base::ReaderLock lock(mu_);
  return app_;
}

// A configured owner wins; otherwise this is the login the watcher last saw for the untagged node,
// which is empty for a tagged one.
std::string appNode::ownerLogin() const {
  base::ReaderLock lock(mu_);
  return cfgOwner_.empty() ? owner_ : cfgOwner_;
}

std::string appNode::nodeUser() const {
  base::WriterLock lock(mu_);
  return owner_;
}

// Any successful stat counts, even of an empty file; start uses this to ask for no tags on a node
// that has logged in before.
bool appNode::hasState() const {
  struct stat st {};
  return ::stat(base::joinPath({dir_, "tailscaled.state"}).c_str(), &st) == 0;
}

// Kept so that dropUnusedKey can delete a key that never got used; applyStatus clears the ID once
// the node runs.
void appNode::setUnusedKey(const std::string& keyID, base::Time minted) {
  base::WriterLock lock(mu_);
  keyID_ = keyID;
  keyMinted_ = minted;
}

// True only for a non-empty, tagged secret whose ID is still held and whose age is strictly under
// appKeyTTL: minted 9 minutes ago gives true, 10 minutes ago false.
bool appNode::taggedLoginPending() const {
  base::WriterLock lock(mu_);
  // A running node clears its key ID: the key has been spent.
  return !key_.secret.empty() && !key_.untagged && !keyID_.empty() && now_() - keyMinted_ < appKeyTTL;
}

std::string appNode::loginSecret() const {
  base::WriterLock lock(mu_);
  return key_.secret;
}

base::Status appNode::start(loginKey key) {
  {
    base::WriterLock lock(mu_);
    key_ = std::move(key);
  }
  // The state folder is created private before the embedded node is handed it.
  if (auto s = jsonfile::MkdirPrivate(dir_); !s) return s;
  App a = app();
  tailnet::Options opts;
  opts.app = std::string(nodeAppType);  // set before anything else of the node is configured
  opts.dir = dir_;
  opts.hostname = a.Slug;
  opts.controlURL = dev_.ControlURL;
  const std::string secret = loginSecret();
  // The minted key wins over the development key; with neither, authKey is empty and the node
  // waits for an interactive login.
  opts.authKey = secret.empty() ? dev_.AuthKey : secret;
  // Tags are asked for only by a shareable app with no minted key and no saved state. For example,
  // a shareable app restarting with an existing tailscaled.state asks for none.
  if (a.Shareable && secret.empty() && !hasState()) opts.tags = {policy::AppTag(a.Slug)};
  backendLog backend = backendLogger(base::joinPath({dir_, "backend.log"}));
  // logs_ is kept so that close can close the backend log; each failure path below closes it
  // itself.
  logs_ = backend.file;
  opts.logf = backend.logf;
  opts.userLogf = [this](std::string_view line) {
    // The login link is announced by the status watcher itself.
    if (line.find("go to: ") == std::string_view::npos) logf(std::string(line));
  };
  // A null factory and a factory that returns null both mean there is no embedded node.
  srv_ = factory_ ? factory_() : nullptr;
  if (!srv_) {
    (void)logs_->close();  // a failing close of the backend log has no log left to go to
    return base::fail("this build has no tailnet node to publish apps with");
  }
  if (auto s = srv_->start(opts); !s) {
    srv_.reset();
    (void)logs_->close();  // as above
    return s;
  }
  // started_ must be true before the first spawnTask, which otherwise returns success without
  // running anything.
  started_ = true;
  // Each spawn runs only if the one before succeeded; the first failure stops the chain and closes
  // the node below.
  base::Status tasks = spawnTask("status watcher", [this] { watch(); });
  if (tasks)
    tasks = spawnTask("serve :443", [this] {
      serve(
          443, [this](httpx::ResponseWriter& w, httpx::Request& r) { ServeHTTP(w, r); },
          [this](bool up, const std::string& errText) { setServing(up, errText); });
    });
  if (tasks)
    tasks = spawnTask(fmt::format("serve :{}", adminPort), [this] {
      // The admin loop records only whether it is up and drops its error text, unlike port 443,
      // whose text setServing keeps.
      serve(adminPort, adminHandler(*this), [this](bool up, const std::string&) {
        base::WriterLock lock(mu_);
        adminUp_ = up;
      });
    });
  if (tasks) tasks = spawnTask("manifest refresh", [this] { refreshMeta(); });
  if (!tasks) {
    close();  // half a node serves nobody well; the next reload makes a new one
    return tasks;
  }
  return {};
}

void appNode::close() {
  {
    base::WriterLock lock(mu_);
    // closed_ makes close idempotent: the destructor calls it again after an explicit close.
    if (closed_) return;
    closed_ = true;
  }
  // Its tasks wait on ctx_ (the group's context is its child) and use the node through `this`:
  // close waits for every one, however long it takes (a task still running after closeWait is
  // named in the log), before anything of it goes.
  ctx_.cancel();
  tasks_.end(wait_.closeWait);
  // The embedded node is closed only after every task has ended, since the watcher and the serve
  // loops use srv_.
  if (srv_) srv_->close();
  if (logs_) (void)logs_->close();  // a failing close of the backend log has no log left to go to
}

void appNode::dropUnusedKey() {
  std::string keyID;
  {
    base::WriterLock lock(mu_);
    // The swap empties keyID_ under the lock, so of two concurrent calls only one sends the
    // delete; the host call runs outside the lock.
    keyID.swap(keyID_);
  }
  if (keyID.empty()) return;
  if (auto s = host_->dropUnusedKey(slug_, keyID); !s)
    logf(fmt::format("couldn't delete the unused auth key {}: {}", keyID, s.error().message()));
}

std::string appNode::DNSName() const {
  base::ReaderLock lock(mu_);
  return dnsName_;
}

bool appNode::isTagged(const std::string& tag) const {
  base::WriterLock lock(mu_);
  // Before the node runs, or while it has no tags, every tag is reported as absent.
  if (backend_ != tailnet::stateRunning || !tags_) return false;
  return std::find(tags_->begin(), tags_->end(), tag) != tags_->end();
}

std::string appNode::deviceID() const {
  base::WriterLock lock(mu_);
  return selfID_;
}

std::string appNode::upstream() const {
  int port;
  {
    base::ReaderLock lock(mu_);
    // Only the port is read under the lock; the address is always loopback.
    port = app_->Port;
  }
  return fmt::format("http://127.0.0.1:{}", port);
}

base::Json peerInfo::toJSON() const {
  base::Json j{{"id", id}, {"name", name}, {"online", online}};
  if (!login.empty()) j["login"] = login;
  if (!tags.empty()) j["tags"] = tags;
  return j;
}

base::Status decodePeerInfo(const base::Json& v, const std::string& where, peerInfo& out) {
  // Each known key has a decoder that writes into the matching field of out; "tags" is decoded
  // element by element as strings.
  return base::decodeObject(
      v, "peer", where,
      {{"id", [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, out.id); }},
       {"name", [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, out.name); }},
       {"online", [&](const base::Json& x, const std::string& w) { return base::decodeBool(x, w, out.online); }},
       {"login", [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, out.login); }},
       {"tags", [&](const base::Json& x, const std::string& w) {
          return base::decodeList<std::string>(
              x, w, out.tags,
              [](const base::Json& e, const std::string& ew, std::string& s) { return base::decodeString(e, ew, s); });
        }}});
}

base::Result<std::vector<peerInfo>> appNode::peers(const base::Context& ctx) {
  // srv_ is set only by a successful start, so this fails before start and after a failed start.
  if (!srv_) return base::fail("node not started");
  auto st = srv_->status(ctx);
  if (!st) return base::fail(st.error());
  std::vector<peerInfo> out;
  out.reserve(st->peers.size());
  for (const auto& p : st->peers) {
    // login starts empty and is filled only for an untagged peer whose user appears in the
    // status's user table.
    peerInfo info{p.id, p.dnsName, p.online, "", {}};
    // A DNS name such as "pc.example.ts.net." becomes "pc.example.ts.net".
    if (info.name.ends_with('.')) info.name.pop_back();
    if (!p.tags.empty()) {
      info.tags = p.tags;
    } else if (auto u = st->users.find(p.userId); u != st->users.end()) {
      info.login = u->second.loginName;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::string> nodeIDs(const std::string& stateDir, const std::string& slug) {
  std::vector<std::string> ids;
  // If the file is missing, the JSON is bad, "_profiles" is not a string or the base64 fails, the
  // result is an empty list.
  std::ifstream f(base::joinPath({nodeDir(stateDir, slug), "tailscaled.state"}), std::ios::binary);
  if (!f) return ids;
  std::stringstream text;
  text << f.rdbuf();
  auto outer = base::parseJSON(text.str());
  if (!outer || !outer->is_object()) return ids;
  auto it = outer->find("_profiles");
  if (it == outer->end() || !it->is_string()) return ids;
  // "_profiles" holds the base64 of a second JSON document: an object of profiles, each of which
  // may carry a string "NodeID". Non-object profiles are skipped.
  auto bytes = base::base64Decode(it->get<std::string>());
  if (!bytes) return ids;
  auto profiles = base::parseJSON(*bytes);
  if (!profiles || !profiles->is_object()) return ids;
  for (const auto& [_, p] : profiles->items()) {
    if (!p.is_object()) continue;
    auto id = p.find("NodeID");
    if (id != p.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

base::Status clearNodeState(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path root(dir);
  // Without a certs entry (a symlink counts as one) the whole folder goes. remove_all on a missing
  // folder reports no error, so that case succeeds.
  if (!std::filesystem::exists(std::filesystem::symlink_status(root / "certs", ec))) {
    std::filesystem::remove_all(root, ec);
    if (ec) return base::fail(base::sysError("remove", dir, ec.value()));
    return {};
  }
  // When certs is kept, the other entries are removed in turn; the first failure stops the loop
  // and leaves the rest in place.
  std::filesystem::directory_iterator entries(root, ec);
  if (ec) return base::fail(base::sysError("open", dir, ec.value()));
  for (const auto& e : entries) {
    if (e.path().filename() == "certs") continue;
    std::filesystem::remove_all(e.path(), ec);
    if (ec) return base::fail(base::sysError("remove", e.path().string(), ec.value()));
  }
  return {};
}

base::Result<tailnet::WhoIs> appNode::whoIs(const base::Context& ctx, const std::string& addr) {
  if (!srv_) return base::fail("the node isn't started");
  return srv_->whoIs(ctx, addr);
}

std::pair<base::Context, std::function<void()>> appNode::trackGuest(const base::Context& reqCtx,
                                                                    const std::string& deviceID) {
  // Each tracked request gets a child context, so dropGuest can cancel it without touching the
  // parent request's context.
  base::Context ctx = reqCtx.withCancel();
  uint64_t id;
  {
    base::MutexLock lock(connMu_);
    // IDs only increase, so the requests of one device never collide in the inner map.
    id = ++nextConn_;
    guestConns_[deviceID].emplace(id, ctx);
  }
  // done cancels the request's context and removes its entry. After a dropGuest has removed the
  // device, done finds nothing and returns, so calling it late or twice is harmless.
  auto done = [this, ctx, deviceID, id] {
    ctx.cancel();
    base::MutexLock lock(connMu_);
    auto it = guestConns_.find(deviceID);
    if (it == guestConns_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) guestConns_.erase(it);
  };
  return {ctx, done};
}

void appNode::dropGuest(const std::string& deviceID) {
  base::MutexLock lock(connMu_);
  auto it = guestConns_.find(deviceID);
  if (it == guestConns_.end()) return;
  // Every open request of the device is cancelled before its entry goes; requests tracked later
  // start a fresh entry.
  for (auto& [id, ctx] : it->second) ctx.cancel();
  guestConns_.erase(it);
}

void appNode::setServing(bool serving, const std::string& errText) {
  base::WriterLock lock(mu_);
  serving_ = serving;
  lastErr_ = errText;
}

namespace {
// An HTTP request to the login server that got no answer. Compiled at the first use, not at
// every start of the executable.
const RE2& unansweredLogin() {
  static const RE2 re(R"(\b(Get|Post) "[^"]*": )");
  return re;
}
}  // namespace

appNode::noLink appNode::linkProblem() const {
  noLink out;
  // Nothing is diagnosed until loginLinkWait has passed since the link went missing: with a 30 s
  // wait, 20 s after noLinkAt_ the result is all empty.
  if (!noLinkAt_ || now_() - *noLinkAt_ < wait_.loginLinkWait) return out;
  // unreachable means the node never showed up in a network map, its key hasn't expired, and
  // either no login error was reported or the error has the form of a Get or Post that got no
  // answer.
  out.unreachable = !reached_ && !expired_ && (loginErr_.empty() || RE2::PartialMatch(loginErr_, unansweredLogin()));
  // restart means the node once got in or its key expired, and it is an untagged, non-shareable
  // node.
  out.restart = (reached_ || expired_) && !app_->Shareable && (!tags_ || tags_->empty());
  out.loginErr = loginErr_;
  return out;
}

bool appNode::applyStatus(const tailnet::Status& st) {
  base::WriterLock lock(mu_);
  // The slug is copied for the log helper; say writes its lines while the lock is held.
  const std::string slug = app_->Slug;
  auto say = [&](const std::string& line) { base::logLine("[" + slug + "] " + line); };
  // Only changes of the backend state are logged, not every poll.
  if (st.backendState != backend_) say("node state " + st.backendState);
  backend_ = st.backendState;
  authURL_ = st.authURL;

  // Rebuilt from each status: the last health message with the logged-out prefix wins, and none
  // leaves the error empty.
  loginErr_.clear();
  for (const auto& h : st.health)
    if (h.starts_with(tailnet::loggedOutPrefix)) loginErr_ = h.substr(tailnet::loggedOutPrefix.size());

  const base::Time t = now_();
  if (st.self) {
    // reached_ is sticky: once the node is in a network map it stays true. expired_ is recomputed
    // from each status that has a self entry.
    if (st.self->inNetworkMap) reached_ = true;
    expired_ = st.self->keyExpired || (st.self->keyExpiry && *st.self->keyExpiry < t);
  }

  // A login needed without a link: diagnosed once per stretch, after a grace period. The tags
  // here are still the last status's.
  if (backend_ == tailnet::stateNeedsLogin && authURL_.empty()) {
    // The first status without a link starts the clock, and the diagnosis is logged once per
    // stretch. Any status with a link, or in another state, resets both.
    if (!noLinkAt_) {
      noLinkAt_ = t;
    } else if (t - *noLinkAt_ >= wait_.loginLinkWait && !noLinkLog_) {
      noLinkLog_ = true;
      noLink nl = linkProblem();
      const std::string after = base::durationString(wait_.loginLinkWait);
      if (nl.unreachable)
        say(fmt::format("no login link after {}: the node {}; check the network connection, and any VPN or firewall",
                        after,
                        nl.loginErr.empty() ? "can't reach Tailscale's login server"
                                            : "can't reach Tailscale's login server: " + nl.loginErr));
      else if (nl.restart)
        say(fmt::format("no login link after {}: the node lost its login; restart the connector to get a new link",
                        after));
      else if (!nl.loginErr.empty())
        say(fmt::format("no login link after {}: the last login error was: {}", after, nl.loginErr));
    }
  } else {
    noLinkAt_.reset();
    noLinkLog_ = false;
  }

  if (backend_ == tailnet::stateRunning) keyID_.clear();  // the first-login key has been used

  if (st.self) {
    dnsName_ = st.self->dnsName;
    if (dnsName_.ends_with(".")) dnsName_.pop_back();
    selfID_ = st.self->id;
    keyExpiry_ = st.self->keyExpiry;
    // An empty tag list is stored as no tags, so tags_ is either absent or non-empty.
    tags_ = st.self->tags.empty() ? std::nullopt : std::optional(st.self->tags);
    std::string login, name;
    if (!tags_) {
      if (auto u = st.users.find(st.self->userId); u != st.users.end()) {
        login = u->second.loginName;
        name = u->second.displayName;
      }
    }
    // A change of owner is logged only for a new non-empty login; a tagged node clears owner_
    // without a log line.
    if (!login.empty() && login != owner_) say("owner is " + login);
    owner_ = login;
    ownerName_ = name;
  }

  // loggedURL_ keeps each distinct link from being announced twice. A shareable app's announcement
  // gives the publish command instead of the link.
  if (backend_ == tailnet::stateNeedsLogin && !authURL_.empty() && authURL_ != loggedURL_) {
    loggedURL_ = authURL_;
    if (app_->Shareable)
      base::logLine(fmt::format("\n\n    LOGIN NEEDED for {}: run `zantrobel publish --slug {} --shareable`\n\n",
                                base::quote(app_->Name), slug));
    else
      base::logLine(fmt::format("\n\n    LOGIN NEEDED for {}: open this link and sign in to your tailnet\n    {}\n\n",
                                base::quote(app_->Name), authURL_));
  }
  return backend_ == tailnet::stateRunning;
}

bool appNode::wantsKeyExpiryOff() {
  std::string user;
  bool hasExpiry;
  {
    base::WriterLock lock(mu_);
    // A key of the owner's own user always wants expiry off. Otherwise the node's user must match
    // the host's owner (ignoring ASCII case), the node must have an expiry, and the host must have
    // the control API.
    if (key_.untagged) return true;
    user = owner_;
    hasExpiry = keyExpiry_.has_value();
  }
  if (user.empty() || !hasExpiry) return false;
  if (!base::EqualFoldASCII(user, host_->ownerFor())) return false;
  return host_->hasControlAPI();
}

base::Status appNode::disableKeyExpiry() {
  base::Status result = host_->disableKeyExpiry(ctx_, deviceID());
  if (!result) {
    // A failure caused by the node closing is not logged.
    if (!ctx_.done())
      logf("couldn't turn off its key expiry (tried again within the hour; until then it expires as after a browser "
           "sign-in): " +
           result.error().message());
    return result;
  }
  logf("key expiry turned off");
  return {};
}

void appNode::watch() {
  // expiryOff is set only by a successful disable, after which no more attempts are made; failures
  // are retried no sooner than keyExpiryRetry after the last try.
  bool expiryOff = false;
  std::optional<base::Time> expiryTried;
  while (!ctx_.done()) {
    bool running = false;
    // A failed or timed-out status leaves the record as it was and counts as not running, so the
    // next poll comes after pollOther rather than pollRunning.
    auto st = srv_->status(ctx_.withTimeout(wait_.statusTimeout));
    if (st) running = applyStatus(*st);
    if (running && !expiryOff && (!expiryTried || now_() - *expiryTried >= wait_.keyExpiryRetry) &&
        wantsKeyExpiryOff()) {
      expiryTried = now_();
      if (disableKeyExpiry()) expiryOff = true;
    }
    ctx_.sleep(running ? wait_.pollRunning : wait_.pollOther);
  }
}

appNodeStatus appNode::status() const {
  base::WriterLock lock(mu_);
  appNodeStatus st;
  st.App = *app_;
  noLink nl;
  // Serving outranks the backend state except while a login or an approval is needed, so a serving
  // node that needs a login shows needsLogin.
  if (serving_ && backend_ != tailnet::stateNeedsLogin && backend_ != tailnet::stateNeedsMachineAuth) {
    st.State = nodeState::serving;
  } else if (backend_ == tailnet::stateNeedsLogin) {
    st.State = nodeState::needsLogin;
    nl = linkProblem();
  } else if (backend_ == tailnet::stateNeedsMachineAuth) {
    st.State = nodeState::needsApproval;
  } else if (backend_ == tailnet::stateRunning) {
    st.State = nodeState::running;
  } else if (backend_ == tailnet::stateStopped) {
    st.State = nodeState::stopped;
  } else {
    st.State = nodeState::starting;
  }
  st.Backend = backend_;
  st.DNSName = dnsName_;
  // The app's URL is given while serving or running, with 443 replaced by the port the node
  // actually serves it on.
  if (!dnsName_.empty() && (st.State == nodeState::serving || backend_ == tailnet::stateRunning))
    st.URL = tailnetURL(dnsName_, servedOn(443));
  if (!dnsName_.empty() && adminUp_) st.AdminURL = tailnetURL(dnsName_, servedOn(adminPort));
  // A shareable app never shows the link; its announcement points at the publish command instead.
  if (st.State == nodeState::needsLogin && !app_->Shareable) st.LoginURL = authURL_;
  st.LoginError = nl.loginErr;
  st.NoLoginServer = nl.unreachable;
  st.RestartForLogin = nl.restart;
  // The same rule as ownerLogin: a configured owner wins over the node's user.
  st.Owner = cfgOwner_.empty() ? owner_ : cfgOwner_;
  st.NodeUser = owner_;
  st.OwnerName = ownerName_;
  if (tags_) st.Tags = *tags_;
  st.DeviceID = selfID_;
  st.KeyExpiry = keyExpiry_;
  st.Error = lastErr_;
  st.Certificate = cert_;
  st.CertificateError = certErr_;
  return st;
}

}  // namespace connector
