/*
 * Tests headscaleAPI against the fake program FAKE_HEADSCALE, which the tests drive through files
 * in a temporary folder. answer sets the stdout, exit status and stderr for the next runs, and
 * calls reads back each run's arguments with the config flag removed. Each test makes calls and
 * then checks both the parsed results and the exact command lines. The tests also check that bad
 * IDs spawn nothing and that failures and hangs produce messages naming the subcommand.
 */
#include "connector/tailnetadmin/controlapi.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

// The fake program's control folder: what it answers, and what it was called with.
class Headscale : public ::testing::Test {
 protected:
  // Five seconds keeps a stuck fake from holding a test for the default 20s limit.
  void SetUp() override { api_.limit = 5s; }
  void answer(const std::string& out, int status = 0, const std::string& err = "") {
    std::ofstream(dir_ / "out") << out;
    std::ofstream(dir_ / "status") << status;
    std::ofstream(dir_ / "err") << err;
  }
  // Every call's arguments after "-c CONFIG".
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out;
    auto text = jsonfile::ReadFile(dir_ / "calls");
    // With no log file, no run has happened, so the list is empty.
    if (!text) return out;
    std::istringstream in(*text);
    std::vector<std::string> call;
    for (std::string line; std::getline(in, line);) {
      // Lines starting with "> " are arguments of the current call, and any other line ends it.
      if (line.starts_with("> ")) {
        call.push_back(line.substr(2));
      } else if (call.size() >= 2 && call[0] == "-c") {
        out.emplace_back(call.begin() + 2, call.end());
        call.clear();
      }
    }
    return out;
  }
  base::TestDir dir_;
  // The config path sits inside the test folder.
  headscaleAPI api_{FAKE_HEADSCALE, dir_ / "config.yaml"};
  base::Context ctx_ = base::Context::background();
};

TEST_F(Headscale, DevicesFromTheNodeList) {
  // The three nodes are one owned by a user, one tagged with overlapping tag lists, and one whose
  // user is null.
  answer(R"([
    {"id": 7, "name": "phone", "given_name": "annas-phone", "user": {"name": "anna"}, "ip_addresses": ["100.64.0.7"]},
    {"id": 8, "name": "app", "given_name": "notes", "tags": ["tag:a"], "forced_tags": ["tag:b", "tag:a"],
     "valid_tags": ["tag:c"], "user": {"name": "anna"}},
    {"id": 9, "name": "x", "given_name": "x", "user": null}
  ])");
  auto d = api_.Devices(ctx_);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->size(), 3u);
  EXPECT_EQ((*d)[0].ID, "7");
  EXPECT_EQ((*d)[0].NodeID, "7");
  EXPECT_EQ((*d)[0].Name, "annas-phone");
  EXPECT_EQ((*d)[0].Hostname, "phone");
  EXPECT_EQ((*d)[0].User, "anna");
  EXPECT_EQ((*d)[0].Addresses, std::vector<std::string>{"100.64.0.7"});
  EXPECT_TRUE((*d)[0].Authorized);
  // The union of the three tag lists, in first-seen order and without duplicates.
  EXPECT_EQ((*d)[1].Tags, (std::vector<std::string>{"tag:a", "tag:b", "tag:c"}));
  EXPECT_EQ((*d)[1].User, "");  // a tagged node names no user
  EXPECT_EQ((*d)[2].User, "");
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"nodes", "list", "-o", "json"}}));

  // A null answer is an empty list, not an error.
  answer("null");
  EXPECT_TRUE(api_.Devices(ctx_)->empty());
  answer("not json");
  EXPECT_TRUE(api_.Devices(ctx_).error().message().starts_with("headscale nodes list: invalid JSON"));
}

TEST_F(Headscale, KeysWithTheirCommandLines) {
  answer(R"({"id": 12, "key": "hskey-secret", "reusable": false, "expiration": {"seconds": 1900000000}})");
  tsapi::KeyRequest req;
  req.Tags = {"tag:zantrobel-app-notes"};
  req.Preauthorized = true;
  // Ten minutes should be sent as "10m0s", as the checks below show.
  req.Expiry = 10min;
  req.Description = "zantrobel app notes";
  auto k = api_.CreateAuthKey(ctx_, req);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->ID, "12");
  EXPECT_EQ(k->Secret, "hskey-secret");
  EXPECT_EQ(k->Expires.unix(), 1900000000);
  EXPECT_EQ(k->Tags, req.Tags);
  EXPECT_TRUE(k->Preauthorized);

  req.Tags.clear();
  req.Reusable = true;
  // Seven days has no day unit and should be sent as "168h0m0s".
  req.Expiry = 7 * 24h;
  answer(R"({"id": 13, "key": "k2", "reusable": true})");
  auto k2 = api_.CreateAuthKey(ctx_, req);
  ASSERT_TRUE(k2);
  EXPECT_TRUE(k2->Expires.isZero());  // no expiry given: zero, never the epoch

  // The request asked for a reusable key but the answer says false, so the call fails.
  answer(R"({"id": 14, "key": "k3", "reusable": false})");
  EXPECT_EQ(api_.CreateAuthKey(ctx_, req).error().message(),
            "headscale made a key with reusable false, asked for true");
  // An answer with no "key" member fails.
  answer(R"({"id": 15})");
  EXPECT_EQ(api_.CreateAuthKey(ctx_, req).error().message(), "headscale preauthkeys create: unexpected answer: <nil>");

  // Only the first two create runs are checked here, though the later two were logged as well.
  EXPECT_EQ(calls()[0], (std::vector<std::string>{"preauthkeys", "create", "-e", "10m0s", "-o", "json", "--tags",
                                                  "tag:zantrobel-app-notes"}));
  EXPECT_EQ(calls()[1],
            (std::vector<std::string>{"preauthkeys", "create", "-e", "168h0m0s", "-o", "json", "--reusable"}));

  answer("");
  ASSERT_TRUE(api_.DeleteKey(ctx_, "15"));
  EXPECT_EQ(calls().back(), (std::vector<std::string>{"preauthkeys", "expire", "-i", "15", "--force"}));
}

TEST_F(Headscale, DeviceChangesCheckTheirIDFirst) {
  answer("");
  EXPECT_EQ(api_.DeleteDevice(ctx_, "abc").error().message(), "headscale node IDs are numbers, not \"abc\"");
  // "-1" is rejected because the ID is parsed as unsigned.
  EXPECT_EQ(api_.SetDeviceTags(ctx_, "-1", {"tag:x"}).error().message(), "headscale node IDs are numbers, not \"-1\"");
  EXPECT_TRUE(calls().empty());  // nothing ran
  ASSERT_TRUE(api_.DeleteDevice(ctx_, "42"));
  // An empty tag list still sends "-t" with an empty value.
  ASSERT_TRUE(api_.SetDeviceTags(ctx_, "42", {}));
  ASSERT_TRUE(api_.SetDeviceTags(ctx_, "42", {"tag:a", "tag:b"}));
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"nodes", "delete", "-i", "42", "--force"},
                                                            {"nodes", "tag", "-i", "42", "-t", ""},
                                                            {"nodes", "tag", "-i", "42", "-t", "tag:a,tag:b"}}));
  EXPECT_EQ(api_.DisableKeyExpiry(ctx_, "42").error().message(), "headscale has no per-device key expiry");
  EXPECT_EQ(api_.UserLogin(ctx_, "u").error().message(), "headscale keys don't name their user");
  // The two unsupported operations added no run.
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(Headscale, FailuresNameTheCommandAndWhatItSaid) {
  // Exit status 1 with padded stderr, which the message shows trimmed.
  answer("", 1, "  node not found\n");
  EXPECT_EQ(api_.DeleteDevice(ctx_, "42").error().message(), "headscale nodes delete: exit status 1: node not found");
  // A program that hangs is stopped at the limit.
  api_.limit = 300ms;
  // The sleep file makes the fake hang, so the run must be killed at the 300ms limit; the 5s bound
  // shows the test did not wait for the program.
  std::ofstream(dir_ / "sleep") << "30";
  auto start = base::Clock::now();
  auto r = api_.Devices(ctx_);
  EXPECT_LT(base::Clock::now() - start, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("headscale nodes list: signal: killed")) << r.error().message();
  // A binary that cannot be started gives an error from the start itself, ending in ": ".
  headscaleAPI missing("/nonexistent/headscale", dir_ / "config.yaml");
  EXPECT_EQ(missing.DeleteKey(ctx_, "1").error().message(),
            "headscale preauthkeys expire: start /nonexistent/headscale: no such file or directory: ");
}

}  // namespace
}  // namespace connector
