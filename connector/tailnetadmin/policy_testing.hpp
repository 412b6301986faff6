#pragma once
// A fake admin API for the policy path: one live policy with an ETag that every write checks,
// and queues of failures to give instead of (or after) the next calls.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "connector/tailnetadmin/setup.hpp"

namespace connector::testing {

inline base::Error apiError(int status, std::string method = "POST") {
  return tsapi::APIError{std::move(method), "/api/v2/tailnet/-/acl", status, ""}.error();
}

struct fakePolicy : policyAPI {
  std::string body;
  int version = 1;
  std::vector<tsapi::Device> devices;
  std::vector<tsapi::Key> keys;
  // A failure given instead of the call.
  std::deque<base::Error> getFaults, setFaults, validateFaults;
  // A failure given after the write was made (the answer lost).
  std::deque<base::Error> setLost;
  // What the next read answers instead of the live policy.
  std::deque<std::string> getAnswers;
  int gets = 0, sets = 0, validates = 0, deviceReads = 0;
  std::vector<std::string> setETags;
  // Called as each call begins, with the call's name: a test's way to change the tailnet or the
  // policy between two steps of a run.
  std::function<void(std::string_view call)> hook;

  std::string etag() const { return fmt::format("\"v{}\"", version); }
  // An edit in the admin console: a new version without any ETag check.
  void edit(std::string text) {
    body = std::move(text);
    version++;
  }

  void called(std::string_view call) {
    if (hook) hook(call);
  }
  base::Result<std::vector<tsapi::Device>> Devices(const base::Context&) override {
    called("Devices");
    deviceReads++;
    return devices;
  }
  base::Result<std::vector<tsapi::Key>> Keys(const base::Context&) override {
    called("Keys");
    return keys;
  }
  base::Result<tsapi::Policy> GetPolicy(const base::Context&) override {
    called("GetPolicy");
    gets++;
    if (!getFaults.empty()) {
      auto e = getFaults.front();
      getFaults.pop_front();
      return base::fail(e);
    }
    if (!getAnswers.empty()) {
      auto a = getAnswers.front();
      getAnswers.pop_front();
      return tsapi::Policy{a, etag()};
    }
    return tsapi::Policy{body, etag()};
  }
  base::Result<tsapi::Policy> SetPolicy(const base::Context&, std::string_view text, std::string_view tag) override {
    called("SetPolicy");
    sets++;
    setETags.emplace_back(tag);
    if (!setFaults.empty()) {
      auto e = setFaults.front();
      setFaults.pop_front();
      return base::fail(e);
    }
    if (tag != etag()) return base::fail(apiError(412));
    edit(std::string(text));
    if (!setLost.empty()) {
      auto e = setLost.front();
      setLost.pop_front();
      return base::fail(e);
    }
    return tsapi::Policy{body, etag()};
  }
  base::Status ValidatePolicy(const base::Context&, std::string_view) override {
    called("ValidatePolicy");
    validates++;
    if (!validateFaults.empty()) {
      auto e = validateFaults.front();
      validateFaults.pop_front();
      return base::fail(e);
    }
    return {};
  }
};

// A run over the fake with its output kept, short pauses and byte equality for Equivalent.
struct runFixture {
  std::shared_ptr<fakePolicy> api = std::make_shared<fakePolicy>();
  std::string printed;
  setupRun run;

  explicit runFixture(std::string stateDir) {
    run.api = api;
    run.stateDir = std::move(stateDir);
    run.out = [this](std::string_view s) { printed += s; };
    run.poll = std::chrono::milliseconds(1);
    run.equivalent = [](std::string_view a, std::string_view b) -> base::Result<bool> { return a == b; };
  }
};

}  // namespace connector::testing
