// The reader against an independent one: loopctl stores policy texts the way the admin API does
// and answers them as JSON through its own HuJSON handling.

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devnet/admin_api.hpp"
#include "internal/base/json.hpp"
#include "internal/base/testdir.hpp"
#include "internal/policy/doc.hpp"
#include "internal/policy/hujson.hpp"
#include "internal/policy/plan.hpp"
#include "internal/policy/plan_fixture.hpp"

namespace policy {
namespace {

using ::testing::StartsWith;

// Reads a test-data file as raw bytes. A missing file yields an empty string, which the fixture
// test refuses.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(POLICY_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

const std::vector<std::string> fixtures = {"default-grants.hujson", "acls-tabs.hujson",         "acls-spaces.hujson",
                                           "one-line.hujson",       "shared-two-spaces.hujson", "escapes.hujson"};

class LoopctlPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = devnet::TailnetState::open(dir_.path(), devnet::StateOptions{"dev.ts.net", {}});
    ASSERT_TRUE(st) << st.error().message();
    state_ = std::move(*st);
    api_ = std::make_unique<devnet::AdminAPI>(*state_);
    // The token is requested without authorization, since none exists yet. Every later call sends
    // it as a bearer token.
    devnet::Response t = call("POST", "/loopctl/tokens", R"({"user": "amelie@example.com"})", {}, false);
    ASSERT_EQ(t.status, 200) << t.body;
    token_ = base::parseJSON(t.body)->at("token").get<std::string>();
  }

  devnet::Response call(const std::string& method, const std::string& path, const std::string& body,
                        devnet::HeaderList headers = {}, bool auth = true) {
    devnet::Request req;
    req.method = method;
    req.path = path;
    // With auth false, no Authorization header is added.
    if (auth) headers.emplace_back("Authorization", "Bearer " + token_);
    req.headers = std::move(headers);
    req.body = body;
    return api_->handle(req);
  }
  // Requests the stored policy in its HuJSON form. The tests take the ETag for their If-Match
  // writes from this response.
  devnet::Response getHuJSON() { return call("GET", "/api/v2/tailnet/-/acl", "", {{"Accept", "application/hujson"}}); }

  base::TestDir dir_{"policy-loopctl"};
  std::unique_ptr<devnet::TailnetState> state_;
  std::unique_ptr<devnet::AdminAPI> api_;
  std::string token_;
};

// The admin API's starting policy must be readable by parseDoc, and the parsed document must keep
// the text unchanged in src.
TEST_F(LoopctlPolicy, ItsDefaultPolicyReads) {
  devnet::Response r = getHuJSON();
  ASSERT_EQ(r.status, 200);
  auto d = parseDoc(r.body);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->src, r.body);
}

TEST_F(LoopctlPolicy, StoredFixturesReadBackAsTheirStandardForm) {
  for (const auto& name : fixtures) {
    const std::string text = fixture(name);
    ASSERT_FALSE(text.empty()) << name;
    auto d = parseDoc(text);
    ASSERT_TRUE(d) << name << ": " << d.error().message();

    // The ETag is read again before each write, because the previous fixture has already been
    // stored.
    const std::string etag = getHuJSON().header("ETag");
    devnet::Response w =
        call("POST", "/api/v2/tailnet/-/acl", text,
             {{"If-Match", etag}, {"Content-Type", "application/hujson"}, {"Accept", "application/hujson"}});
    ASSERT_EQ(w.status, 200) << name << ": " << w.body;
    // The stored HuJSON comes back exactly as sent, comments and layout included.
    EXPECT_EQ(w.body, text) << name;

    // Without an Accept header the same policy comes back as JSON. It must equal what standardize
    // plus a plain JSON parser make of the fixture.
    devnet::Response j = call("GET", "/api/v2/tailnet/-/acl", "");
    ASSERT_EQ(j.status, 200) << name;
    EXPECT_EQ(j.header("Content-Type"), "application/json");
    auto theirs = base::parseJSON(j.body);
    ASSERT_TRUE(theirs) << name;
    auto standard = hujson::standardize(text);
    ASSERT_TRUE(standard) << name << ": " << standard.error().message();
    // standardize keeps the length, so offsets into the fixture still point at the same bytes.
    EXPECT_EQ(standard->size(), text.size());
    auto ours = base::parseJSON(*standard);
    ASSERT_TRUE(ours) << name << ": " << ours.error().message() << "\n" << *standard;
    EXPECT_EQ(*ours, *theirs) << name;
  }
}

TEST_F(LoopctlPolicy, WhatItRefusesAsHuJSONIsRefusedHere) {
  const std::vector<std::string> texts = {
      "",
      "   ",
      "// only a comment\n",
      "{",
      "{\"acls\": [}",
      "{\"acls\": [],,}",
      "{,}",
      "{\"a\": [,]}",
      "{\"a\": [1,,]}",
      "{\"a\": 1 \"b\": 2}",
      "{\"a\" 1}",
      "{a: 1}",
      "{'a': 1}",
      "{\"a\": 1} {}",
      "{\"a\": 1} /",
      "{} /* never closed",
      "{\"a\": \"\\q\"}",
      "{\"a\": \"\\u12\"}",
      "{\"a\": \"\\ud800\"}",
      "{\"a\": \"\\udc00x\"}",
      "{\"a\": \"line\nbreak\"}",
      "{\"a\": \"\xff\"}",
      "{\"a\": \"\xc0\xaf\"}",
      "{\"a\": \"\xed\xa0\x80\"}",
      "{\"a\": 01}",
      "{\"a\": -}",
      "{\"a\": 1.}",
      "{\"a\": .5}",
      "{\"a\": +1}",
      "{\"a\": 1e}",
      "{\"a\": tru}",
      "{\"a\": True}",
      "{\"a\": nul}",
      "{\"a\": undefined}",
      "{\"a\": NaN}",
      // Valid, for both.
      "{}",
      "// c\n{\"a\": [1, 2,], /* d */ \"b\": {\"c\": null,},}\n",
      "{\"a\": \"\\ud83d\\ude00 \\u00e9 \\/ \\\"\"}",
      "{\"a\": [-0.5e+10, 0, 1E2, true, false, null]}",
      "{\"a\": \"\xc3\xa9\"} // \xff in a comment\n",
  };
  for (const auto& text : texts) {
    // Each text goes both to the validate endpoint and to parse.
    devnet::Response v = call("POST", "/api/v2/tailnet/-/acl/validate", text, {{"Content-Type", "application/hujson"}});
    auto ours = hujson::parse(text);
    std::string message;
    // The message is read only when the body is a JSON object with a message member. Otherwise it
    // stays empty, and the text is then expected to be accepted.
    if (auto j = base::parseJSON(v.body); j && j->is_object() && j->contains("message")) message = (*j)["message"];
    // A 400 whose message begins with "invalid HuJSON" means the admin API refused the syntax, so
    // parse must refuse it too. Any other answer must be 200, with parse accepting the text.
    if (v.status == 400 && message.starts_with("invalid HuJSON")) {
      EXPECT_FALSE(ours) << "loopctl refuses " << ::testing::PrintToString(text) << " (" << message << ")";
    } else {
      EXPECT_EQ(v.status, 200) << ::testing::PrintToString(text) << ": " << v.body;
      EXPECT_TRUE(ours) << ::testing::PrintToString(text) << ": " << ours.error().message();
    }
  }
  // Deeper than loopctl goes but within the reader's cap: the one place the two differ.
  std::string deep = "{\"a\": " + std::string(80, '[') + std::string(80, ']') + "}";
  EXPECT_THAT(
      base::parseJSON(call("POST", "/api/v2/tailnet/-/acl/validate", deep).body)->at("message").get<std::string>(),
      StartsWith("invalid HuJSON"));
  EXPECT_TRUE(hujson::parse(deep));
}

// Every text the planner proposes for the fixtures is one the admin API takes: loopctl validates
// it, stores it under the ETag it was read with, and answers it back with the same meaning.
TEST_F(LoopctlPolicy, ProposedTextsAreAccepted) {
  int proposals = 0;
  for (const std::string dir : {"add", "remove"}) {
    for (const auto& c : testing::planCases(dir)) {
      SCOPED_TRACE(c.name);
      Planned p = Plan(c.at("policy"), c.devices, c.cfg);
      // A case that fails to plan, or changes nothing, proposes no text to check.
      if (p.error || !p.report.Changed()) continue;
      ++proposals;
      devnet::Response v =
          call("POST", "/api/v2/tailnet/-/acl/validate", p.text, {{"Content-Type", "application/hujson"}});
      EXPECT_EQ(v.status, 200) << v.body << "\n" << p.text;
      // The ETag is read just before the write, since an earlier case's write changed the stored
      // policy.
      const std::string etag = getHuJSON().header("ETag");
      devnet::Response w =
          call("POST", "/api/v2/tailnet/-/acl", p.text,
               {{"If-Match", etag}, {"Content-Type", "application/hujson"}, {"Accept", "application/hujson"}});
      ASSERT_EQ(w.status, 200) << w.body;
      devnet::Response back = call("GET", "/api/v2/tailnet/-/acl", "");
      ASSERT_EQ(back.status, 200);
      // The stored policy must mean the same as the proposal, and must differ in meaning from the
      // case's starting policy, since the plan changed it.
      auto same = Equivalent(p.text, back.body);
      ASSERT_TRUE(same) << same.error().message();
      EXPECT_TRUE(*same) << back.body;
      auto differs = Equivalent(c.at("policy"), back.body);
      ASSERT_TRUE(differs);
      EXPECT_FALSE(*differs);
    }
  }
  // Guards against the cases proposing too few texts, which would let the loop pass while checking
  // little.
  EXPECT_GE(proposals, 10);
}

// Go's quoting would write \a and \v into the policy, which a JSON reader refuses.
TEST_F(LoopctlPolicy, OwnerLoginWithControlCharacters) {
  // The starting policy has one acls rule and trailing commas. cfg adds an app, so Plan must write
  // the owner's login, with its quote, tab and other control characters, as a string that a JSON
  // reader accepts.
  const std::string text = "{\n\t\"acls\": [\n\t\t{\"action\": \"accept\", \"src\": [\"autogroup:member\"], \"dst\": "
                           "[\"autogroup:self:*\"]},\n\t],\n}\n";
  const Config cfg{.Owner = "a\"b\tc\a\v@example.com", .Apps = {"notes"}};
  Planned p = Plan(text, {}, cfg);
  ASSERT_FALSE(p.error) << p.error->message();
  devnet::Response v = call("POST", "/api/v2/tailnet/-/acl/validate", p.text, {{"Content-Type", "application/hujson"}});
  EXPECT_EQ(v.status, 200) << v.body << "\n" << p.text;
  devnet::Response w = call("POST", "/api/v2/tailnet/-/acl", p.text,
                            {{"If-Match", getHuJSON().header("ETag")}, {"Content-Type", "application/hujson"}});
  ASSERT_EQ(w.status, 200) << w.body;
  auto stored = base::parseJSON(call("GET", "/api/v2/tailnet/-/acl", "").body);
  ASSERT_TRUE(stored);
  // The login must come back unchanged as the first source of the first grant in the stored JSON.
  EXPECT_EQ(stored->at("grants")[0]["src"][0], cfg.Owner);
  // Planning again over the proposal must find nothing to change, so the escaped login reads back
  // as the same owner.
  Planned again = Plan(p.text, {}, cfg);
  ASSERT_FALSE(again.error) << again.error->message();
  EXPECT_FALSE(again.report.Changed());
}

}  // namespace
}  // namespace policy
