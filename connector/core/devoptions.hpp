#pragma once
// The daemon's development options: all empty in normal use.

#include <optional>
#include <string>

#include "internal/base/error.hpp"

namespace connector {

// A PEM certificate and its key, checked to belong together.
struct TLSPair {
  std::string certPEM;
  std::string keyPEM;
};

struct devOptions {
  std::string ControlURL;          // a development control server instead of the default one
  std::string AuthKey;             // a pre-authorised key every node logs in with
  std::optional<TLSPair> TLSCert;  // served instead of the node's tailnet certificate
  std::string Headscale;           // the Headscale program, used instead of the admin API
  std::string HeadscaleConfig;
};

// Reads a PEM certificate and its key and checks that they belong together.
base::Result<TLSPair> loadTLSPair(const std::string& certFile, const std::string& keyFile);

}  // namespace connector
