// The daemon's reload, its node table and the services other parts read from it.

#include <algorithm>

#include <fmt/format.h>

#include "connector/daemon/daemon.hpp"
#include "connector/sharing/tailnetaccess.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"

namespace connector {

// Serialized by opMu against other operations, and a no-op while stopping. Under mu it swaps in
// the new config, removes nodes whose slug is gone, updates kept ones and lists new ones. Outside
// mu it closes removed nodes, applies the process list and starts new nodes. A node is put in the
// table only once it has started, so a node that fails to start is listed as new again on the next
// reload.
base::Status daemon::reload() {
  base::MutexLock op(opMu);
  if (isStopping()) return {};
  bool exists = false;
  auto loaded = loadConfigFile(configPath, &exists);
  if (!loaded) return base::fail(loaded.error());
  Config& cfg = *loaded;

  // A slug given twice: the later app wins.
  std::map<std::string, App> bySlug;
  // A slug listed twice keeps its later app; for example, two apps with slug "a" leave only the
  // second in bySlug.
  for (const auto& a : cfg.Apps) bySlug[a.Slug] = a;

  // The first task that couldn't start: the reload still does all it can, then fails with it.
  base::Status noTask;
  auto note = [&noTask](const std::string& where, base::Status s) {
    // noTask is still a success until the first failure, so only the first failure is kept,
    // prefixed with where it happened.
    if (!s && noTask) noTask = base::fail(base::Error::wrapping(where + " " + s.error().message(), s.error()));
  };
  std::vector<std::shared_ptr<appNode>> gone;
  std::vector<App> added;
  std::string owner;
  bool logMissing;
  {
    base::MutexLock lock(mu);
    // Logged only when the config has just gone missing; noConfig_ stays set until a file exists
    // again.
    logMissing = !exists && !noConfig_;
    cfg_ = cfg;
    loaded_ = exists;
    noConfig_ = !exists;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (!bySlug.contains(it->first)) {
        gone.push_back(it->second);
        // erase returns the next iterator, which keeps the loop valid while removing.
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [slug, a] : bySlug) {
      if (auto it = nodes_.find(slug); it != nodes_.end()) {
        it->second->setOwner(cfg.Owner);
        note("[" + slug + "]", it->second->setApp(a));
      } else {
        added.push_back(a);
      }
    }
    owner = appOwner(cfg);
  }
  if (logMissing)
    base::logf("no config at {}: serving no apps, and keeping every app's guests until there is one", configPath);

  if (retireUnpublished(*this)) note("guest sync:", startGuestSync(*this));

  // Removed nodes are closed here, after mu is released.
  for (auto& n : gone) {
    n->close();
    const std::string slug = n->app().Slug;
    base::logf("[{}] unpublished", slug);
    // The key expires unused anyway: one that can't be deleted now costs nothing more.
    note("[" + slug + "]", startTask("unused key removal", [n] { n->dropUnusedKey(); }));
  }

  // Processes left by an unclean stop are ended by the supervisors before their first apply.
  note("the app processes:", procs->apply(cfg.Apps));

  for (const auto& a : added) {
    // Checked between starts, so a stop isn't held up by the remaining first logins.
    if (isStopping()) break;
    auto n = newAppNode(a);
    n->setOwner(cfg.Owner);
    // On failure the unused key is dropped and the node is left out of the table.
    if (auto s = n->start(firstLoginKey(*n, owner)); !s) {
      base::logf("[{}] can't start its node: {}", a.Slug, s.error().message());
      n->dropUnusedKey();
      continue;
    }
    {
      base::MutexLock lock(mu);
      nodes_[a.Slug] = n;
    }
    base::logf("[{}] published {} -> 127.0.0.1:{}", a.Slug, base::quote(a.Name), a.Port);
  }
  return noTask;
}

// Only a node with no saved state gets a key. A shareable app gets a tagged app key; any other app
// gets an owner key marked untagged, and an empty secret means none. A mint failure gives an empty
// key, so the node falls back to interactive login. A minted key's ID and time are recorded as
// unused on the node.
loginKey daemon::firstLoginKey(appNode& n, const std::string& owner) {
  App a = n.app();
  if (n.hasState()) return {};
  if (a.Shareable) {
    auto key = mintAppKey(*this, stop_, a.Slug);
    if (!key) {
      base::logf("[{}] no tagged key for the first login ({}); it will ask for an interactive login instead", a.Slug,
                 key.error().message());
      return {};
    }
    n.setUnusedKey(key->ID, base::Time::now());
    return {.secret = key->Secret};
  }
  auto key = mintOwnerKey(*this, stop_, a.Slug, owner);
  if (!key) {
    base::logf("[{}] no key for the first login ({}); it will ask for an interactive login instead", a.Slug,
               key.error().message());
    return {};
  }
  if (key->Secret.empty()) return {};
  n.setUnusedKey(key->ID, base::Time::now());
  return {.secret = key->Secret, .untagged = true};
}

// The config's owner wins. Otherwise it is the one user shared by every node that reports a user,
// compared ignoring ASCII case. Two different users give "", e.g. "sam@x" and "kim@x". The callers
// hold mu.
std::string daemon::appOwner(const Config& cfg) {
  if (!cfg.Owner.empty()) return cfg.Owner;
  std::string candidate;
  for (const auto& [slug, n] : nodes_) {
    std::string user = n->nodeUser();
    if (user.empty()) continue;
    if (!candidate.empty() && !base::EqualFoldASCII(candidate, user)) return "";
    candidate = user;
  }
  return candidate;
}

std::string daemon::ownerFor() {
  base::MutexLock lock(mu);
  return appOwner(cfg_);
}

base::Status daemon::restartApp(const std::string& slug) {
  base::MutexLock op(opMu);
  if (isStopping()) return base::fail("the connector is shutting down");
  auto app = config().Published(slug);
  // The config's own error for an unknown slug is passed through.
  if (!app) return base::fail(app.error());
  if (!app->Run.empty()) return procs->restart(*app);
  return base::fail(fmt::format("the connector doesn't run {}, so it has nothing to restart", app->Name));
}

// Copies under mu, then sorts by each app's slug outside the lock.
std::vector<std::shared_ptr<appNode>> daemon::snapshot() {
  std::vector<std::pair<std::string, std::shared_ptr<appNode>>> list;
  {
    base::MutexLock lock(mu);
    for (const auto& [slug, n] : nodes_) list.emplace_back(n->app().Slug, n);
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::shared_ptr<appNode>> out;
  for (auto& [slug, n] : list) out.push_back(std::move(n));
  return out;
}

Config daemon::config() {
  base::MutexLock lock(mu);
  return cfg_;
}

std::shared_ptr<appNode> daemon::node(const std::string& slug) {
  base::MutexLock lock(mu);
  auto it = nodes_.find(slug);
  return it == nodes_.end() ? nullptr : it->second;
}

std::pair<Config, bool> daemon::configLoaded() {
  base::MutexLock lock(mu);
  return {cfg_, loaded_};
}

// Removes and returns the node; putNode puts a node back under a slug.
std::shared_ptr<appNode> daemon::takeNode(const std::string& slug) {
  base::MutexLock lock(mu);
  auto it = nodes_.find(slug);
  if (it == nodes_.end()) return nullptr;
  auto n = std::move(it->second);
  nodes_.erase(it);
  return n;
}

void daemon::putNode(const std::string& slug, std::shared_ptr<appNode> n) {
  base::MutexLock lock(mu);
  nodes_[slug] = std::move(n);
}

std::shared_ptr<appNode> daemon::newAppNode(const App& app) {
  return std::make_shared<appNode>(app, stateDir, dev, nodeFactory_, nodeParts_);
}

// An app counts only when its node serves while logged in and its key hasn't expired; a KeyExpiry
// equal to now already excludes it.
std::vector<std::string> daemon::servingApps(base::Time now) {
  std::vector<std::string> out;
  for (const auto& n : snapshot()) {
    const appNodeStatus st = n->status();
    if (!st.servesLoggedIn()) continue;
    if (st.KeyExpiry && !(*st.KeyExpiry > now)) continue;
    out.push_back(st.App.Slug);
  }
  return out;
}

}  // namespace connector
