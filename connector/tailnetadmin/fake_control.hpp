#pragma once
// A control API for tests: it records every call and answers from what the test set.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connector/tailnetadmin/controlapi.hpp"

namespace connector {

class fakeControl : public controlAPI {
 public:
  // An admin API refusal with that status.
  static base::Error refusal(int status, std::string path = "/api/v2/x") {
    return tsapi::APIError{"POST", std::move(path), status, "refused"}.error();
  }

  std::mutex mu;
  // "tags d1 a,b", "delete d1", "expiry d1", "key", "login u1", "deletekey k1"
  std::vector<std::string> calls;
  std::vector<tsapi::KeyRequest> keyRequests;
  std::map<std::string, base::Error> failDevice;  // device ID -> the error its call gets
  tsapi::Key key{.ID = "k1", .Secret = "tskey-auth-k1"};
  std::map<std::string, std::string> logins;  // user ID -> login; a missing one is refused
  base::Error deleteKeyError{""};
  bool deleteKeyFails = false;
  // Runs at the start of every device call, without the fake's lock.
  std::function<void(const std::string& call)> onDeviceCall;

  base::Result<tsapi::Key> CreateAuthKey(const base::Context&, const tsapi::KeyRequest& req) override {
    std::lock_guard lock(mu);
    calls.push_back("key");
    keyRequests.push_back(req);
    return key;
  }
  base::Status DeleteDevice(const base::Context&, const std::string& id) override { return device("delete " + id, id); }
  base::Status DeleteKey(const base::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    calls.push_back("deletekey " + id);
    if (deleteKeyFails) return base::fail(deleteKeyError);
    return {};
  }
  base::Result<std::vector<tsapi::Device>> Devices(const base::Context&) override {
    return std::vector<tsapi::Device>{};
  }
  base::Status DisableKeyExpiry(const base::Context&, const std::string& id) override {
    return device("expiry " + id, id);
  }
  base::Status SetDeviceTags(const base::Context&, const std::string& id,
                             const std::vector<std::string>& tags) override {
    std::string joined;
    for (const auto& t : tags) joined += (joined.empty() ? "" : ",") + t;
    return device("tags " + id + " " + joined, id);
  }
  base::Result<std::string> UserLogin(const base::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    calls.push_back("login " + id);
    auto it = logins.find(id);
    if (it == logins.end()) return base::fail(refusal(404, "/api/v2/users/" + id));
    return it->second;
  }

  std::vector<std::string> callList() {
    std::lock_guard lock(mu);
    return calls;
  }

 private:
  base::Status device(const std::string& call, const std::string& id) {
    if (onDeviceCall) onDeviceCall(call);
    std::lock_guard lock(mu);
    calls.push_back(call);
    if (auto it = failDevice.find(id); it != failDevice.end()) return base::fail(it->second);
    return {};
  }
};

}  // namespace connector
