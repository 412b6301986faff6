#pragma once
// The unpublish command: takes an app out of the configuration and has the daemon stop serving
// it. A shareable app's device is deleted from the tailnet too and its node's state cleared, so
// that no other connector's check mistakes it for a live node; an app that isn't shareable
// keeps its offline node, so publishing it again needs no new login.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/cli.hpp"
#include "connector/core/config.hpp"
#include "internal/base/error.hpp"

namespace connector {

// One deadline for every device deletion of an unpublish.
inline constexpr std::chrono::seconds deleteNodeTimeout{45};

struct unpublishOptions {
  std::function<bool()> terminal = fromTerminal;
  std::function<void(std::string_view)> out;  // empty: standard output
  // The policy step that offers to take the app's tags and guest rule out of the policy: cfg
  // without the app, the apps still shared and the one to remove. errNotConfirmed when declined.
  // Empty: no step runs, and the person is told how to take them out later.
  std::function<base::Status(const paths& p, const Config& cfg, const std::vector<std::string>& apps,
                             const std::vector<std::string>& remove)>
      policyStep;
};

struct unpublishOutcome {
  std::optional<base::Error> reloadErr;  // the "reload" after the change; none when confirmed
  std::optional<base::Error> err;        // nothing was changed
};

base::Status cmdUnpublish(const Args& args);
base::Status cmdUnpublish(const Args& args, const unpublishOptions& opts);

// Removes the app under the configuration lock (a shareable one only from a terminal), then
// sends "reload".
unpublishOutcome unpublishApp(const paths& p, const std::string& slug, const std::function<bool()>& terminal);

// Deletes the app's device from the tailnet and clears its node's state; one sentence saying
// what happened. Never fails.
std::string forgetAppNode(const paths& p, const std::string& slug);

// Deletes every device the node's saved state knows through the admin API; a device already
// gone counts as deleted. No saved device: nothing to do, no credential needed.
base::Status deleteAppNode(const paths& p, const std::string& slug);

}  // namespace connector
