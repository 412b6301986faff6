/*
 * Tests for the probing code, each run against a TestApp that answers on a local port and records
 * every request it saw. appRequest is checked on its targets and parse errors, and series on the
 * headers it sends, the retry without the host after a first 403, the refusal finding and stopping
 * at a hung app. probeClient is checked on redirects and the body cap, and noAnswer on its
 * reasons. Most series here use quickClient, whose limit shows in the "300ms" of the stalled text.
 */
#include "connector/checks/probe.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connector/checks/check_testing.hpp"
#include "internal/base/json.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

// Waits past any client's limit, or until the connection ends.
void hang(httpx::ResponseWriter&, httpx::Request& r) { r.ctx.waitUntil(base::Clock::now() + 3s); }

// Traces through requestTarget: "" becomes "/" because an empty rest gets a root; "r=%zz" passes
// because escapes after '?' aren't checked; the space and the two UTF-8 bytes of "é" are
// percent-encoded; "x/y" fails because the rest doesn't start with '/', '?' or '#', so ":3000" and
// "x" make the bad port.
TEST(AppRequest, TargetsAndRefusals) {
  App app;
  app.Port = 3000;
  struct {
    std::string path, target, err;
  } cases[] = {
      {"/", "/", ""},
      {"", "/", ""},
      {"/x?q=1&r=%zz", "/x?q=1&r=%zz", ""},
      {"/a b/é", "/a%20b/%C3%A9", ""},
      {"/a%2Fb", "/a%2Fb", ""},
      {"/page#top", "/page", ""},
      {"/a\tb", "", R"(parse "http://127.0.0.1:3000/a\tb": net/url: invalid control character in URL)"},
      {"/%zz", "", R"(parse "http://127.0.0.1:3000/%zz": invalid URL escape "%zz")"},
      {"/%4", "", R"(parse "http://127.0.0.1:3000/%4": invalid URL escape "%4")"},
      {"x/y", "", R"(parse "http://127.0.0.1:3000x/y": invalid port ":3000x" after host)"},
  };
  for (const auto& c : cases) {
    // An empty host keeps the request free of forwarding and identity headers, so only the target
    // and address are under test here.
    auto r = appRequest("", c.path, app);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->wire.target, c.target) << c.path;
    EXPECT_EQ(r->wire.address, "127.0.0.1:3000");
    // The URL keeps the path as given, fragment and all; only the wire target is cleaned.
    EXPECT_EQ(r->url, "http://127.0.0.1:3000" + c.path);
  }
}

// What the app sees is what the front door would send for the owner: the tailnet name as Host,
// the forwarding headers and the owner's identity, whatever the app's own headers said.
TEST(AppRequest, SendsTheFrontDoorsHeaders) {
  TestApp t([](httpx::ResponseWriter& w, httpx::Request&) { answer(w, 200); });
  struct {
    std::string name, host, owner, ownerName;
    std::vector<std::pair<std::string, std::string>> want;  // "" for a header that must be absent
  } cases[] = {
      {"owner known",
       kName,
       "amelie@example.com",
       "Amelie",
       {{"X-Forwarded-Host", kName},
        {"X-Forwarded-Proto", "https"},
        {"Tailscale-User-Login", "amelie@example.com"},
        {"Tailscale-User-Name", "Amelie"},
        {"Zantrobel-User", "Amelie"},
        {"Zantrobel-User-Id", "amelie@example.com"},
        {"Zantrobel-Role", "owner"}}},
      {"owner without a display name",
       kName,
       "amelie@example.com",
       "",
       {{"Zantrobel-User", "amelie@example.com"}, {"Zantrobel-Role", "owner"}}},
      {"owner unknown",
       kName,
       "",
       "",
       {{"X-Forwarded-Host", kName}, {"Zantrobel-Role", ""}, {"Tailscale-User-Login", ""}, {"Zantrobel-User", ""}}},
      {"no host", "", "amelie@example.com", "Amelie", {{"X-Forwarded-Host", ""}, {"Zantrobel-Role", ""}}},
  };
  for (const auto& c : cases) {
    // A fresh series per case, so one case's dropped host or stall can't leak into the next.
    series s(t.app(c.owner, c.ownerName), c.host, quickClient());
    httpx::Header extra;
    extra.set("Accept", "text/html");
    ASSERT_TRUE(s.get("GET", "/", extra)) << c.name;
    const auto got = t.seen().back();
    // Without a host override the app sees the address itself as Host.
    EXPECT_EQ(got.host, c.host.empty() ? "127.0.0.1:" + std::to_string(t.port()) : c.host) << c.name;
    EXPECT_EQ(got.header.get("Accept"), "text/html") << c.name;
    for (const auto& [name, value] : c.want) {
      if (value.empty()) {
        EXPECT_FALSE(got.header.has(name)) << c.name << ": " << name;
      } else {
        EXPECT_EQ(got.header.get(name), value) << c.name << ": " << name;
      }
    }
  }
}

TEST(Series, FirstForbiddenIsAskedAgainWithoutTheHost) {
  // Two 403s, so the first request with the host and its retry without it are both forbidden.
  std::atomic<int> forbid = 2;  // how many of the next requests are answered 403
  TestApp t([&](httpx::ResponseWriter& w, httpx::Request&) { answer(w, forbid-- > 0 ? 403 : 200); });
  series s(t.app("amelie@example.com"), kName, quickClient());
  auto a = s.get("GET", "/one");
  ASSERT_TRUE(a);
  // The retry's 403 is returned as it is: the host is dropped only once, on the first answer.
  EXPECT_EQ(a->status, 403);  // the retry's own answer
  auto seen = t.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].host, kName);
  EXPECT_EQ(seen[1].host, "127.0.0.1:" + std::to_string(t.port()));
  EXPECT_FALSE(seen[1].header.has("Zantrobel-Role"));
  EXPECT_FALSE(seen[1].header.has("X-Forwarded-Host"));
  EXPECT_EQ(s.host(), "");
  // One answer, not two: the first 403 is retried before it is counted, and 403 isn't a refusal.
  EXPECT_EQ(s.answers(), 1);

  // Only the first answer drops the host.
  series later(t.app(), kName, quickClient());
  ASSERT_EQ(later.get("GET", "/a")->status, 200);
  // The next answer is 403, but asked_ is already set, so the host stays.
  forbid = 1;
  ASSERT_EQ(later.get("GET", "/b")->status, 403);
  EXPECT_EQ(later.host(), kName);
  EXPECT_EQ(later.answers(), 2);
  EXPECT_EQ(later.refusals(), 0);
  // Two requests from the first series and two from this one.
  EXPECT_EQ(t.seen().size(), 4u);
}

TEST(Series, RefusedEverything) {
  TestApp t([](httpx::ResponseWriter& w, httpx::Request& r) {
    // 421, 400 and 502 count as refusals; only "/ok" gets an answer the check can judge.
    answer(w, r.path == "/ok" ? 200 : r.path == "/gone" ? 421 : r.path.starts_with("/x") ? 400 : 502);
  });
  // A 100-byte path, so the refusal text clips it to 80 bytes and "...".
  const std::string longPath = "/x" + std::string(98, 'a');
  struct {
    std::string name;
    std::vector<std::string> paths;
    std::string refusal;  // empty: the check judges the answers
  } cases[] = {
      {"all refused", {"/gone", "/y"}, "GET /gone returned 421 Misdirected Request"},
      {"a long path", {longPath}, "GET " + longPath.substr(0, 80) + "... returned 400 Bad Request"},
      {"one answered", {"/y", "/ok"}, ""},
      {"nothing asked", {}, ""},
  };
  for (const auto& c : cases) {
    series s(t.app(), "", quickClient());
    // A refused request still returns its answer; only the counters mark it.
    for (const auto& p : c.paths) EXPECT_TRUE(s.get("GET", p)) << c.name;
    auto f = s.unchecked("cors", "whether it lets other websites read its answers (CORS)");
    if (c.refusal.empty()) {
      EXPECT_FALSE(f) << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(s.refusal(), c.refusal);
    expectCheck(*f,
                (Check{"cors", "", checkStatus::warn,
                       "the app refused every request this check sent, such as " + c.refusal +
                           ", so whether it lets other websites read its answers (CORS) wasn't checked",
                       "Check the app's own log for why it refuses them, such as a Host it doesn't allow "
                       "(ALLOWED_HOSTS in Django), then check again.",
                       "agent"}),
                c.name);
  }
}

TEST(Series, StopsAtAHungApp) {
  TestApp t([](httpx::ResponseWriter& w, httpx::Request& r) {
    if (r.path == "/slow") return hang(w, r);
    answer(w, 200);
  });
  series s(t.app(), kName, quickClient());
  ASSERT_TRUE(s.get("GET", "/fast"));
  const auto began = base::Clock::now();
  // The handler waits 3s, but the client's limit ends the probe first, so the call returns none
  // well under 2s.
  EXPECT_FALSE(s.get("HEAD", "/slow"));
  EXPECT_LT(base::Clock::now() - began, 2s);
  EXPECT_EQ(s.stalled(), "HEAD /slow (no answer in 300ms)");
  // Once stalled, get returns none without sending anything, as the seen count shows.
  EXPECT_FALSE(s.get("GET", "/fast"));
  EXPECT_EQ(t.seen().size(), 2u);  // nothing more was sent
  expectCheck(s.unchecked("served-files", "whether it serves its own files"),
              unanswered("served-files", "whether it serves its own files", "HEAD /slow (no answer in 300ms)"));
  expectCheck(unanswered("debug-mode", "whether it shows a framework's debug pages", "GET / (no answer in 5s)"),
              (Check{"debug-mode", "", checkStatus::warn,
                     "the app didn't answer GET / (no answer in 5s), so whether it shows a framework's debug pages "
                     "wasn't checked",
                     "Check the app's own log: it accepts connections but doesn't answer requests. Then check again.",
                     "agent"}));
}

// A path appRequest can't parse fails before anything is sent, so it doesn't set stalled_ and
// later requests still go out.
TEST(Series, UnbuildableRequestDoesNotStall) {
  TestApp t([](httpx::ResponseWriter& w, httpx::Request&) { answer(w, 200); });
  series s(t.app(), "", quickClient());
  EXPECT_FALSE(s.get("GET", "/%zz"));
  EXPECT_EQ(s.stalled(), "");
  EXPECT_TRUE(s.get("GET", "/"));
}

TEST(ProbeClient, ReturnsRedirectsAndCutsBodies) {
  TestApp t([](httpx::ResponseWriter& w, httpx::Request& r) {
    if (r.path == "/big") return answer(w, 200, std::string(maxProbeBody + 100, 'b'));
    w.header().set("Location", "/elsewhere");
    answer(w, 302);
  });
  series s(t.app(), "", quickClient());
  auto a = s.get("GET", "/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statusLine(), "302 Found");
  EXPECT_EQ(a->header.get("Location"), "/elsewhere");
  // One request seen: the 302 comes back as the answer and Location isn't followed.
  EXPECT_EQ(t.seen().size(), 1u);
  a = s.get("GET", "/big");
  ASSERT_TRUE(a);
  // The app sends 100 bytes more than maxProbeBody; send stops reading at the cap.
  EXPECT_EQ(a->body.size(), maxProbeBody);
}

TEST(NoAnswer, Reasons) {
  int closed;
  {
    TestApp t([](httpx::ResponseWriter& w, httpx::Request&) { answer(w, 200); });
    closed = t.port();
  }
  App app;
  app.Port = closed;
  auto refused = quickClient().send(*appRequest("", "/", app), 10);
  ASSERT_FALSE(refused);
  const std::string reason = noAnswer(refused.error());
  EXPECT_FALSE(reason.empty());
  // The error's text is the operation, the quoted URL and the inner reason, and noAnswer gives the
  // reason alone.
  EXPECT_EQ(refused.error().message(), "Get \"http://127.0.0.1:" + std::to_string(closed) + "/\": " + reason);

  // Clipping to 200 adds "..." and drops the trailing newline; a tab becomes a space.
  EXPECT_EQ(noAnswer(base::Error(std::string(250, 'e') + "\n")), std::string(200, 'e') + "...");
  EXPECT_EQ(noAnswer(base::Error("bad\tline")), "bad line");

  TestApp hung(hang);
  // A client with its own 50ms limit, so the timeout's reason names that limit.
  auto r = probeClient(50ms).send(*appRequest("", "/", hung.app()), 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(noAnswer(r.error()), "no answer in 50ms");
  // The payload alone decides: timeout set with probeLimit gives "no answer in 5s" with no request
  // sent.
  EXPECT_EQ(noAnswer(base::Error::withPayload("x", urlError{"Get", "u", base::Error("i"), true, probeLimit})),
            "no answer in 5s");
}

}  // namespace
}  // namespace connector
