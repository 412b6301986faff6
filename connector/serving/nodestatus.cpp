#include "connector/serving/nodestatus.hpp"

#include "internal/tailnet/status.hpp"

namespace connector {

base::Json appNodeStatus::toJSON() const {
  base::Json j = App.view();
  j["state"] = State;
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
  put("certificate", Certificate);
  put("certificateError", CertificateError);
  return j;
}

bool appNodeStatus::servesLoggedIn() const { return State == nodeServing && Backend == tailnet::stateRunning; }

}  // namespace connector
