#include "connector/serving/nodestatus.hpp"

#include "internal/tailnet/status.hpp"

namespace connector {

std::string_view nodeStateText(nodeState s) {
  switch (s) {
    case nodeState::serving:
      return "serving";
    case nodeState::needsLogin:
      return "needs-login";
    case nodeState::needsApproval:
      return "needs-approval";
    case nodeState::running:
      return "running";
    case nodeState::stopped:
      return "stopped";
    case nodeState::starting:
      return "starting";
  }
  return "";
}

std::optional<nodeState> parseNodeState(std::string_view text) {
  for (nodeState s : {nodeState::serving, nodeState::needsLogin, nodeState::needsApproval, nodeState::running,
                      nodeState::stopped, nodeState::starting})
    if (text == nodeStateText(s)) return s;
  return std::nullopt;
}

std::string_view certStateText(certState s) {
  switch (s) {
    case certState::none:
      return "";
    case certState::fetching:
      return "fetching";
    case certState::ready:
      return "ready";
    case certState::failed:
      return "failed";
  }
  return "";
}

std::optional<certState> parseCertState(std::string_view text) {
  for (certState s : {certState::none, certState::fetching, certState::ready, certState::failed})
    if (text == certStateText(s)) return s;
  return std::nullopt;
}

std::optional<nodeState> nodeStateOf(const base::Json& status) {
  return parseNodeState(base::textMember(status, "state"));
}

std::optional<certState> certStateOf(const base::Json& status) {
  return parseCertState(base::textMember(status, "certificate"));
}

base::Json appNodeStatus::toJSON() const {
  base::Json j = App.view();
  j["state"] = nodeStateText(State);
  j["backend"] = Backend;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("dnsName", DNSName);
  put("url", URL);
  put("adminURL", AdminURL);
  put("loginURL", LoginURL);
  put("loginError", LoginError);
  if (NoLoginServer) j["noLoginServer"] = true;
  if (RestartForLogin) j["restartForLogin"] = true;
  put("owner", Owner);
  put("nodeUser", NodeUser);
  put("ownerName", OwnerName);
  if (!Tags.empty()) j["tags"] = Tags;
  put("deviceId", DeviceID);
  if (KeyExpiry) j["keyExpiry"] = base::formatRFC3339Nano(*KeyExpiry);
  put("error", Error);
  if (Certificate != certState::none) j["certificate"] = certStateText(Certificate);
  put("certificateError", CertificateError);
  return j;
}

bool appNodeStatus::servesLoggedIn() const { return State == nodeState::serving && Backend == tailnet::stateRunning; }

}  // namespace connector
