#pragma once
// One tailnet node per published app, held in the daemon's node table by slug.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/core/config.hpp"
#include "connector/core/devoptions.hpp"
#include "connector/core/guestbook.hpp"
#include "connector/serving/host.hpp"
#include "connector/serving/meta.hpp"
#include "connector/serving/nodestatus.hpp"
#include "connector/serving/routes.hpp"
#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/taskgroup.hpp"
#include "internal/base/time.hpp"
#include "internal/httpx/client.hpp"
#include "internal/httpx/conn.hpp"
#include "internal/httpx/proxy.hpp"
#include "internal/httpx/server.hpp"
#include "internal/tailnet/node.hpp"

namespace connector {

class restartingFile;

// A peer as an app node sees it: {"id", "name", "online", "login", "tags"}, "login" and "tags"
// left out when empty. A tagged peer carries its tags, any other its user's login.
struct peerInfo {
  std::string id;    // the stable device ID
  std::string name;  // the DNS name without its trailing dot
  bool online = false;
  std::string login;
  std::vector<std::string> tags;

  base::Json toJSON() const;
  bool operator==(const peerInfo&) const = default;
};
base::Status decodePeerInfo(const base::Json& v, const std::string& where, peerInfo& out);

// The tailnet port of the owner admin API.
inline constexpr int adminPort = 8443;

// The address of a node's tailnet port as a browser takes it: "https://<dnsName>/" for 443,
// else with the port ("https://<dnsName>:8443/").
std::string tailnetURL(std::string_view dnsName, int port);

// The app type every app node reports to its control server, by which the admin console
// tells the connector's devices from others.
inline constexpr std::string_view nodeAppType = "zantrobel";

// A first-login key is spent within minutes or not at all.
inline constexpr std::chrono::minutes appKeyTTL{10};

// The key a node's first login uses, minted for it by the daemon. Empty: the development key
// when there is one, else an interactive login.
struct loginKey {
  std::string secret;
  // The key belongs to the owner's own user, not to a tag: once the node runs, its key expiry
  // is turned off, as a browser sign-in's would be.
  bool untagged = false;
};

// The waits of a node's tasks: its status watcher, serve loops, certificate keeper, manifest
// refreshes and close. Tests shorten them.
struct nodeTimings {
  std::chrono::milliseconds pollRunning{15000};
  std::chrono::milliseconds pollOther{2000};
  std::chrono::milliseconds statusTimeout{5000};
  std::chrono::seconds loginLinkWait{30};
  std::chrono::seconds keyExpiryRetry{3600};
  std::chrono::milliseconds serveRetryStep{5000};  // times the failures so far
  std::chrono::milliseconds serveRetryMax{30000};
  std::chrono::milliseconds certTimeout{300000};
  std::chrono::milliseconds certRefresh{12 * 3600 * 1000};
  std::chrono::milliseconds certRetry{60000};  // doubled after each further failure
  std::chrono::milliseconds certRetryMax{3600 * 1000};
  std::chrono::milliseconds metaTimeout{5000};
  std::chrono::milliseconds metaRetry{30000};
  std::chrono::milliseconds closeWait{10000};  // close names the node's tasks still running after this
};

// What a node is handed at its construction besides its app; each default is a node's without a
// daemon.
struct nodeOptions {
  std::shared_ptr<nodeHost> host = noHost();       // never null
  std::shared_ptr<guestBook> guests = noGuests();  // never null
  nodeRoutes routes;
  nodeTimings wait;
  std::function<base::Time()> now = [] { return base::Time::now(); };  // the watcher's and the requests' clock
};

class appNode {
 public:
  // A node that isn't started; factory makes its embedded node at the start (null: this build has
  // none). It holds what opts hands it until it goes.
  appNode(const App& app, const std::string& stateDir, const devOptions& dev, tailnet::Factory factory,
          nodeOptions opts = {});
  ~appNode();

  void setOwner(const std::string& login);
  // Replaces the app; logs when it changed. Fails when a started node can't start the refresh of
  // the app's manifest (the app is replaced all the same).
  base::Status setApp(const App& app);
  // Starts the embedded node, logging in with key when it has no state yet. The key is kept
  // from the start on, also when the start fails.
  base::Status start(loginKey key = {});
  // Ends the node for good; a closed node is never started again.
  void close();

  App app() const;
  // The app as it is now, shared: for the request path, which would copy its texts.
  std::shared_ptr<const App> appShared() const;
  std::string ownerLogin() const;  // the configuration's owner, else the node's user
  std::string nodeUser() const;    // the logged-in user of an untagged node
  appNodeStatus status() const;    // the node's status; its toJSON() is what control replies carry
  bool hasState() const;           // it has logged in before
  void dropUnusedKey();
  // Whether the node can serve HTTPS with a good certificate now, and the record of the answer.
  base::Status checkCertificate(const base::Context& ctx);
  void noteCertificate(const std::string& errText);
  const std::string& dir() const { return dir_; }

  void setUnusedKey(const std::string& keyID, base::Time minted);
  // The node holds a tagged first-login key it hasn't used yet, minted under appKeyTTL ago.
  bool taggedLoginPending() const;

  // Folds one status of the embedded node into the record; true when it runs.
  bool applyStatus(const tailnet::Status& st);
  // The port 443 loop's report.
  void setServing(bool serving, const std::string& errText);
  std::string DNSName() const;
  std::string deviceID() const;
  // The node runs ("Running") and carries exactly this tag.
  bool isTagged(const std::string& tag) const;
  nodeHost& host() const { return *host_; }
  guestBook& guests() const { return *guests_; }
  const nodeRoutes& routes() const { return routes_; }
  // The app's address: "http://127.0.0.1:<port>".
  std::string upstream() const;
  // The peers the node sees now, in no particular order; "node not started" before start.
  base::Result<std::vector<peerInfo>> peers(const base::Context& ctx);
  // Who is behind a caller's tailnet address ("ip:port"), asked of the embedded node.
  base::Result<tailnet::WhoIs> whoIs(const base::Context& ctx, const std::string& addr);
  // A tagged device's request bound to a context of its own that dropGuest cancels; call the
  // returned function when the request ends.
  std::pair<base::Context, std::function<void()>> trackGuest(const base::Context& reqCtx, const std::string& deviceID);
  // Cuts every open request of the device.
  void dropGuest(const std::string& deviceID);

  // A line of the daemon's log with the slug in front.
  void logf(const std::string& line) const;

  // Port 443's handler: the front door (frontdoor.cpp).
  void ServeHTTP(httpx::ResponseWriter& w, httpx::Request& r);
  // The reverse proxy to the app, shared by every request of the node.
  httpx::ReverseProxy& reverseProxy() { return *proxy_; }

  // Serving (node_serve.cpp): one loop per tailnet port until the node closes; report is told
  // each change of the port's state.
  void serve(int port, httpx::Handler handler, std::function<void(bool up, const std::string& errText)> report);
  // A TLS listener on the node's tailnet port.
  base::Result<std::unique_ptr<httpx::Listener>> listen(int port);
  // Marks the certificate wanted and starts its keeper, once per node (again after a keeper that
  // couldn't start).
  void warmCertificate();
  void keepCertificate();
  // Fetches and caches the site manifest; siteManifest fetches first when there is none yet or
  // the last fetch failed more than 30 s ago.
  void refreshMeta();
  SiteManifest siteManifest();

 private:
  struct noLink {
    std::string loginErr;
    bool unreachable = false;
    bool restart = false;
  };
  noLink linkProblem() const REQUIRES_SHARED(mu_);
  // Where the node serves a tailnet port: the port, or where the node moved it.
  int servedOn(int port) const REQUIRES_SHARED(mu_);
  std::string loginSecret() const;  // the start's key
  void watch();
  bool wantsKeyExpiryOff();
  base::Status disableKeyExpiry();

  // Runs f as the node's task `name` while it is started (nothing is run before start, and that
  // is no failure); close waits for every task. Fails when no thread could be had for it.
  base::Status spawnTask(std::string_view name, std::function<void()> f);

  const std::string dir_;
  const std::string slug_;  // a node's slug never changes: its log lines need no lock for it
  const devOptions dev_;
  const std::shared_ptr<nodeHost> host_;     // never null
  const std::shared_ptr<guestBook> guests_;  // never null
  const nodeRoutes routes_;
  const nodeTimings wait_;
  const std::function<base::Time()> now_;
  tailnet::Factory factory_;
  std::unique_ptr<tailnet::Node> srv_;
  base::Context ctx_ = base::Context::background().withCancel();  // ends every task of the node
  // The status watcher, the serve loops, the certificate keeper and the manifest's refreshes;
  // they use this node through `this`, so close ends the group before anything of it goes. Its
  // context is a child of ctx_.
  base::TaskGroup tasks_;
  std::atomic<bool> started_{false};  // from a successful start of the embedded node on
  std::unique_ptr<httpx::ReverseProxy> proxy_;
  std::shared_ptr<httpx::Client> metaHTTP_;  // the manifest fetches' connections
  std::shared_ptr<restartingFile> logs_;

  // Shared by the readers every request calls (the app, its name, its owner), which must not
  // queue behind each other.
  mutable base::SharedMutex mu_;
  // Replaced whole by setApp, never changed in place: a request copies it outside the lock.
  std::shared_ptr<const App> app_ GUARDED_BY(mu_);
  std::string cfgOwner_ GUARDED_BY(mu_);
  std::string backend_ GUARDED_BY(mu_);
  std::string owner_ GUARDED_BY(mu_);
  std::string ownerName_ GUARDED_BY(mu_);
  std::string authURL_ GUARDED_BY(mu_);
  std::string dnsName_ GUARDED_BY(mu_);
  std::string selfID_ GUARDED_BY(mu_);
  std::optional<std::vector<std::string>> tags_ GUARDED_BY(mu_);
  bool serving_ GUARDED_BY(mu_) = false;
  bool adminUp_ GUARDED_BY(mu_) = false;
  std::map<int, int> servedOn_ GUARDED_BY(mu_);  // the tailnet ports the node serves elsewhere, and where
  std::string lastErr_ GUARDED_BY(mu_);
  std::string loggedURL_ GUARDED_BY(mu_);
  std::optional<base::Time> noLinkAt_ GUARDED_BY(mu_);
  std::string loginErr_ GUARDED_BY(mu_);
  bool noLinkLog_ GUARDED_BY(mu_) = false;
  bool reached_ GUARDED_BY(mu_) = false;
  bool expired_ GUARDED_BY(mu_) = false;
  std::optional<base::Time> keyExpiry_ GUARDED_BY(mu_);
  certState cert_ GUARDED_BY(mu_) = certState::none;
  std::string certErr_ GUARDED_BY(mu_);
  std::optional<SiteManifest> meta_ GUARDED_BY(mu_);
  base::Time metaAt_ GUARDED_BY(mu_);
  std::optional<base::Error> metaErr_ GUARDED_BY(mu_);
  loginKey key_ GUARDED_BY(mu_);  // the start's
  std::string keyID_ GUARDED_BY(mu_);
  base::Time keyMinted_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;

  // The open requests of tagged devices, by device ID; guarded by connMu_, never taken with mu_.
  base::Mutex connMu_;
  uint64_t nextConn_ GUARDED_BY(connMu_) = 0;
  std::map<std::string, std::map<uint64_t, base::Context>> guestConns_ GUARDED_BY(connMu_);
};

// A failed listen's error as the log tells it: when the address was taken, followed by who holds
// it as far as the process tables under procRoot tell ("; held by pid 4242 (zantrobel) on
// 127.77.0.1:443").
std::string listenFailureText(const base::Error& err, const std::string& procRoot = "/proc");

// The state folder of an app's node.
std::string nodeDir(const std::string& stateDir, const std::string& slug);

// The node IDs of the login profiles in an app node's saved state, in no particular order;
// empty when there is no readable state.
std::vector<std::string> nodeIDs(const std::string& stateDir, const std::string& slug);

// Makes a node log in afresh while keeping its HTTPS certificates: removes dir, or, when it
// holds "certs", everything in it but that. A missing dir is nothing to do.
base::Status clearNodeState(const std::string& dir);

}  // namespace connector
