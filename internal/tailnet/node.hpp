#pragma once
// The embedded tailnet node as the connector uses it: one per app, in its own state folder.
// Implementations: the loopback stand-in for the development tailnet, or a real node library.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tailnet {

struct Options {
  std::string dir;         // the node's state folder
  std::string hostname;    // the app's slug
  std::string controlURL;  // empty for the default control server
  std::string authKey;     // empty: the node asks for an interactive login
  std::vector<std::string> tags;
  std::function<void(std::string_view)> logf;      // the node's own log
  std::function<void(std::string_view)> userLogf;  // lines meant for the person
};

class Node {
 public:
  virtual ~Node() = default;
  // Starts the node; returns at once, the login goes on in the background.
  virtual base::Status start(const Options& opts) = 0;
  virtual void close() = 0;
};

// Makes a node that isn't started; null when this build has none.
using Factory = std::function<std::unique_ptr<Node>()>;

}  // namespace tailnet
