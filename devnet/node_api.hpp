#pragma once
// loopctl's node face: what the loopback stand-in node asks of its control server. A node
// registers with an auth key or through an interactive login, polls for its state (self, peers,
// users), asks who is behind a caller's address and gets certificates for its DNS name from
// loopctl's own CA. Test controls under /loopctl/ complete logins, approve, expire and delete
// devices and switch the tailnet's HTTPS certificates, MagicDNS and approval requirement.
// Every change is saved in the tailnet state; only "seen recently" lives in memory.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "devnet/admin_api.hpp"
#include "devnet/tailnet_state.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace devnet {

struct NodeAPIOptions {
  // The scheme, host and port that login URLs begin with: "http://127.0.0.1:8088".
  std::string baseURL;
  // A node counts as online for its peers this long after its last request.
  std::chrono::seconds onlineWindow{60};
};

inline constexpr int64_t nodeCertLifetimeSeconds = 90 * 24 * 3600;

class NodeAPI {
 public:
  // Serves from state; the CA is made once in dir (ca.pem, ca.key) and loaded afterwards.
  static base::Result<std::unique_ptr<NodeAPI>> open(TailnetState& state, const std::string& dir, NodeAPIOptions opts);
  ~NodeAPI();

  // The answer for the node face (GET /key, POST /machine/..., GET /login/ID) and its test
  // controls (POST /loopctl/login, approve, expire, delete, settings); none for other paths.
  std::optional<Response> handle(const Request& req);

  // The CA certificate, PEM, as saved in dir/ca.pem.
  const std::string& caPEM() const { return caPEM_; }

 private:
  struct CA;
  NodeAPI(TailnetState& state, NodeAPIOptions opts, std::unique_ptr<CA> ca);

  Response serverKey();
  Response registerNode(const Request& req);
  Response poll(const Request& req);
  Response whoIs(const Request& req);
  Response cert(const Request& req);
  Response loginPage(const std::string& id);
  Response completeLogin(const Request& req);
  Response changeDevice(const Request& req, const std::string& what);
  Response settings(const Request& req);

  // The state answer for the node with this machine key.
  Response stateAnswer(std::string_view machineKey);
  void noteSeen(std::string_view machineKey);
  bool onlineLocked(const Device& d, std::chrono::steady_clock::time_point now) const;
  std::string loginURL(const std::string& id) const;

  TailnetState& state_;
  const NodeAPIOptions opts_;
  std::unique_ptr<CA> ca_;
  std::string caPEM_;

  mutable std::mutex mu_;  // guards seen_
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> seen_;
};

}  // namespace devnet
