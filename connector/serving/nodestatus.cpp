/*
 * Converts the node and certificate state enums to and from their texts through two tables, reads
 * those states back out of a status's JSON members, and builds the JSON a status is reported as.
 * toJSON starts from the app's view, adds "state" and "backend" always, and adds the other members
 * only when they carry something.
 */
#include "connector/serving/nodestatus.hpp"

#include "internal/base/enumtext.hpp"
#include "internal/tailnet/status.hpp"

namespace connector {

namespace {
constexpr auto kNodeStateTexts = base::enumTexts<nodeState>({
    {nodeState::serving, "serving"},
    {nodeState::needsLogin, "needs-login"},
    {nodeState::needsApproval, "needs-approval"},
    {nodeState::running, "running"},
    {nodeState::stopped, "stopped"},
    {nodeState::starting, "starting"},
});
// none maps to the empty text, so parsing "" yields certState::none rather than no state.
constexpr auto kCertStateTexts = base::enumTexts<certState>({
    {certState::none, ""},
    {certState::fetching, "fetching"},
    {certState::ready, "ready"},
    {certState::failed, "failed"},
});
}  // namespace

std::string_view nodeStateText(nodeState s) { return kNodeStateTexts.text(s); }
std::optional<nodeState> parseNodeState(std::string_view text) { return kNodeStateTexts.parse(text); }
std::string_view certStateText(certState s) { return kCertStateTexts.text(s); }
std::optional<certState> parseCertState(std::string_view text) { return kCertStateTexts.parse(text); }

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
  // Writes a member only for non-empty text: an empty LoginURL leaves "loginURL" out entirely
  // instead of writing "".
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
  // none's text is empty, so skipping it keeps an empty "certificate" member out of the JSON.
  if (Certificate != certState::none) j["certificate"] = certStateText(Certificate);
  put("certificateError", CertificateError);
  return j;
}

// State serving alone is not enough; Backend must also equal tailnet's running constant.
bool appNodeStatus::servesLoggedIn() const { return State == nodeState::serving && Backend == tailnet::stateRunning; }

}  // namespace connector
