#pragma once
// One tailnet node per published app, held in the daemon's node table by slug.

#include <memory>
#include <mutex>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connector/config.hpp"
#include "connector/devoptions.hpp"
#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"
#include "internal/tailnet/node.hpp"

namespace connector {

class daemon;
class restartingFile;

class appNode {
 public:
  // A node that isn't started. host may be null (checks that run without a daemon).
  appNode(const App& app, const std::string& stateDir, const devOptions& dev, daemon* host, tailnet::Factory factory);
  ~appNode();

  void setOwner(const std::string& login);
  // Replaces the app; logs when it changed.
  void setApp(const App& app);
  base::Status start();
  // Ends the node for good; a closed node is never started again.
  void close();

  App app() const;
  std::string ownerLogin() const;  // the configuration's owner, else the node's user
  std::string nodeUser() const;    // the logged-in user of an untagged node
  base::Json status() const;       // the node's status as every control reply carries it
  bool hasState() const;           // it has logged in before
  void dropUnusedKey();
  // Whether the node can serve HTTPS with a good certificate now, and the record of the answer.
  base::Status checkCertificate(const base::Context& ctx);
  void noteCertificate(const std::string& errText);
  const std::string& dir() const { return dir_; }

  // The first-login key, filled in before start.
  std::string authKey;
  bool untaggedKey = false;
  void setUnusedKey(const std::string& keyID, base::Time minted);

  // Folds one status of the embedded node into the record; true when it runs.
  bool applyStatus(const tailnet::Status& st);
  // The port 443 loop's report.
  void setServing(bool serving, const std::string& errText);
  std::string DNSName() const;
  std::string deviceID() const;

  // Waits and clock of the status watcher; tests shorten them.
  struct timings {
    std::chrono::milliseconds pollRunning{15000};
    std::chrono::milliseconds pollOther{2000};
    std::chrono::milliseconds statusTimeout{5000};
    std::chrono::seconds loginLinkWait{30};
    std::chrono::seconds keyExpiryRetry{3600};
  } wait;
  std::function<base::Time()> now = [] { return base::Time::now(); };

 private:
  struct noLink {
    std::string loginErr;
    bool unreachable = false;
    bool restart = false;
  };
  noLink noLinkLocked() const;
  void watch();
  bool wantsKeyExpiryOff();
  base::Status disableKeyExpiry();

  void logf(const std::string& line) const;

  const std::string dir_;
  const devOptions dev_;
  daemon* const host_;
  tailnet::Factory factory_;
  std::unique_ptr<tailnet::Node> srv_;
  base::Context ctx_ = base::Context::background().withCancel();  // ends every task of the node
  std::thread watcher_;
  std::shared_ptr<restartingFile> logs_;

  mutable std::mutex mu_;
  App app_;
  std::string cfgOwner_;
  std::string backend_;
  std::string owner_, ownerName_;
  std::string authURL_;
  std::string dnsName_;
  std::string selfID_;
  std::optional<std::vector<std::string>> tags_;
  bool serving_ = false;
  bool adminUp_ = false;
  std::string lastErr_;
  std::string loggedURL_;
  std::optional<base::Time> noLinkAt_;
  std::string loginErr_;
  bool noLinkLog_ = false;
  bool reached_ = false;
  bool expired_ = false;
  std::optional<base::Time> keyExpiry_;
  std::string cert_, certErr_;
  std::string keyID_;
  base::Time keyMinted_;
  bool closed_ = false;
};

// The state folder of an app's node.
std::string nodeDir(const std::string& stateDir, const std::string& slug);

}  // namespace connector
