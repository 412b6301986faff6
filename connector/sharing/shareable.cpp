/*
 * Converts a running app node into one logged in with a tagged key, as one operation under the
 * daemon's operations lock. The steps run in order: check the config and node, let a node with
 * state settle, mint a tagged key, delete the old device, close and clear the old node, then start
 * a fresh node with the key and wait for its tag. The minted key is deleted again if the old
 * device can't be removed or if the fresh node can't be started, and a failure before minting
 * leaves everything unchanged. conversion supplies the API, the state clearing and the waits, so
 * callers can replace them.
 */
#include "connector/sharing/shareable.hpp"

#include <mutex>

#include <fmt/format.h>

#include "connector/serving/node.hpp"
#include "connector/sharing/host.hpp"
#include "connector/sharing/tailnetaccess.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/policy/tags.hpp"

namespace connector {

namespace {

using steady = std::chrono::steady_clock;

// The command that failure messages advise running again.
std::string publishAgain(const App& app) { return "zantrobel publish --slug " + app.Slug + " --shareable"; }

// Deletes a minted key that no node will use; a failure leaves it to run out on its own.
void dropMinted(const base::Context& ctx, controlAPI& c, const std::string& slug, const std::string& keyID) {
  // A key already gone is not an error; other failures are only logged, never returned.
  auto s = c.DeleteKey(ctx, keyID);
  if (!s && !tsapi::IsNotFound(s.error()))
    base::logf("[{}] couldn't delete the unused auth key {}: {}", slug, keyID, s.error().message());
}

}  // namespace

conversion daemonConversion(sharingHost& d) {
  // The API is fetched from the host each time the conversion asks; waits and limits keep the
  // struct's defaults.
  return {.api = [&d] { return api(d); }, .clearState = clearNodeState};
}

base::Result<std::string> makeShareable(sharingHost& d, const base::Context& ctx, const std::string& slug) {
  return makeShareableWith(d, ctx, slug, daemonConversion(d));
}

namespace {

// The conversion itself, as one operation of the daemon's.
base::Result<std::string> convert(sharingHost& d, const base::Context& stop, const std::string& slug,
                                  const conversion& how) {
  // Shutdown has closed the nodes by the time it lets go of the lock: a node started now would
  // be left running.
  if (d.isStopping() || stop.done()) return base::fail("the connector is shutting down");
  // The config is copied, and found points into that copy. With duplicate slugs, the last match
  // wins.
  const Config cfg = d.config();
  const App* found = nullptr;
  for (const auto& a : cfg.Apps)
    if (a.Slug == slug) found = &a;
  if (found == nullptr || !found->Shareable)
    return base::fail(fmt::format("{} isn't a shareable app in the config", base::quote(slug)));
  // app is copied, so the rest of the conversion doesn't depend on cfg's storage.
  const App app = *found;
  const std::string tag = policy::AppTag(app.Slug);

  auto old = d.node(slug);
  if (!old) return base::fail(fmt::format("no node is running for {}", base::quote(slug)));
  // A node whose tagged login is pending goes straight to waiting for its tag: no key is minted
  // and no device is deleted.
  if (old->taggedLoginPending()) return waitTagged(*old, app, stop, how.tagWait, how.look);
  // Only a node with state waits to settle; a wait failure ends the conversion before any tailnet
  // call.
  if (old->hasState())
    if (auto s = waitSettled(*old, app, stop, how.settleWait, how.look); !s) return base::fail(s.error());
  // Already tagged: success with no tailnet call.
  if (old->isTagged(tag)) return fmt::format("{} is already a shareable app node ({})", app.Name, tag);

  auto c = how.api();
  if (!c) return base::fail(c.error());
  // One deadline for every tailnet call of the conversion, also ended by the stop signal.
  const base::Context ctx = stop.withTimeout(how.callLimit);
  auto key = newAppKey(ctx, **c, slug, {tag});
  if (!key) return base::fail(base::wrap("couldn't create a tagged key", key.error()));

  // An empty device ID skips the deletion.
  if (const std::string oldID = old->deviceID(); !oldID.empty()) {
    auto s = (*c)->DeleteDevice(ctx, oldID);
    if (!s && !tsapi::IsNotFound(s.error())) {
      (void)(*c)->DeleteKey(ctx, key->ID);  // never used: a key that stays expires unused
      return base::fail(base::wrap("couldn't remove the old node from the tailnet, nothing changed", s.error()));
    }
    base::logf("[{}] deleted the untagged node {} to make it shareable", slug, oldID);
  }

  (void)d.takeNode(slug);
  old->close();
  old->dropUnusedKey();
  if (auto s = how.clearState(old->dir()); !s) {
    // No node will log in with the new key now, and a pre-authorised key must not outlive its use.
    dropMinted(ctx, **c, slug, key->ID);
    return base::fail(s.error());
  }

  auto fresh = d.newAppNode(app);
  fresh->setOwner(cfg.Owner);
  // The minted key is recorded as the fresh node's unused key, stamped now.
  fresh->setUnusedKey(key->ID, base::Time::now());
  if (auto s = fresh->start({.secret = key->Secret}); !s) {
    // The node never ran, so its unused key is this one; deleted within the conversion's limit.
    dropMinted(ctx, **c, slug, key->ID);
    return base::fail(base::wrap("the new node didn't start", s.error()));
  }
  // The node joins the host's table only after it starts. A later failure to get tagged leaves it
  // running there.
  d.putNode(slug, fresh);
  return waitTagged(*fresh, app, stop, how.tagWait, how.look);
}

}  // namespace

base::Result<std::string> makeShareableWith(sharingHost& d, const base::Context& ctx, const std::string& slug,
                                            const conversion& how) {
  base::Result<std::string> out;
  // convert runs inside the operation and fills out before it returns.
  d.operation([&] { out = convert(d, ctx, slug, how); });
  return out;
}

// Polls the backend state every look until the deadline. Example: 30 s with a 500 ms look gives
// about 60 looks. With a zero limit the loop never runs and the timeout error comes at once.
base::Status waitSettled(appNode& n, const App& app, const base::Context& stop, std::chrono::milliseconds limit,
                         std::chrono::milliseconds look) {
  const auto deadline = steady::now() + limit;
  while (steady::now() < deadline) {
    const std::string backend = n.status().Backend;
    if (backend == tailnet::stateRunning || backend == tailnet::stateNeedsLogin) return {};
    // A false result from sleep means stop ended, which gives the publish-again advice rather than
    // the timeout message.
    if (!stop.sleep(look))
      return base::fail(
          fmt::format("the connector stopped before {}'s node came up; once it runs again, run `{}` again", app.Name,
                      publishAgain(app)));
  }
  return base::fail(
      fmt::format("{}'s node hasn't come up within {}, so Zantrobel left it as it is; see `zantrobel status`", app.Name,
                  base::humanDuration(limit)));
}

base::Result<std::string> waitTagged(appNode& n, const App& app, const base::Context& stop,
                                     std::chrono::milliseconds limit, std::chrono::milliseconds look) {
  const std::string tag = policy::AppTag(app.Slug);
  const auto deadline = steady::now() + limit;
  while (steady::now() < deadline) {
    // Being tagged isn't enough on its own: the node also needs a non-empty DNS name for the
    // success message.
    if (n.isTagged(tag))
      if (const std::string dns = n.DNSName(); !dns.empty())
        return fmt::format("{} runs as a shareable app node ({}) at https://{}/", app.Name, tag, dns);
    if (!stop.sleep(look))
      return base::fail(
          fmt::format("the connector stopped before {}'s tagged node came up; once it runs again, run `{}` again",
                      app.Name, publishAgain(app)));
  }
  return base::fail(fmt::format("the tagged node for {} hasn't come up within {}; see `zantrobel status`", app.Name,
                                base::humanDuration(limit)));
}

}  // namespace connector
