#pragma once
// The app nodes that prove a device list is this computer's tailnet: a list that holds none of
// them belongs to another tailnet, whatever else it holds.

#include <string>
#include <vector>

#include "internal/base/json.hpp"

namespace connector {

// The app nodes whose presence proves that a device list is this computer's tailnet, and the
// words that name them: with any shareable app, the nodes with a device ID that carry their own
// app tag ("shareable apps"); otherwise every node with a device ID ("apps").
struct anchorSet {
  std::vector<base::Json> nodes;
  std::string noun;
};
anchorSet anchorNodes(const std::vector<base::Json>& statuses);

}  // namespace connector
