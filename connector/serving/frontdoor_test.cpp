#include "connector/serving/frontdoor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/core/version.hpp"
#include "connector/serving/frontdoor_testing.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;
using namespace frontdoortest;
using ::testing::HasSubstr;

TEST_F(FrontDoor, TheHostMustNameTheNode) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {kName, true},
      {"NOTES.Example.TS.NET", true},
      {"notes.example.ts.net:443", true},
      {"notes.example.ts.net.", true},
      {"100.64.0.7", false},
      {"100.64.0.7:443", false},
      {"blog.example.ts.net", false},
      {"notes.example.ts.net.evil.example", false},
      // A port part must be a port, in digits; which one isn't asked (the stand-in serves 443 on 10443).
      {"notes.example.ts.net:10443", true},
      {"notes.example.ts.net:abc", false},
      {"notes.example.ts.net:", false},
      {"notes.example.ts.net.:443x", false},
      {"notes.example.ts.net:99999", false},
      {"[notes.example.ts.net]:443", false},
  };
  for (const auto& c : cases) {
    Reply r = call(kOwner, head("GET", "/", {}, c.host));
    if (c.ok) {
      EXPECT_EQ(r.status, 200) << c.host;
      EXPECT_EQ(base::parseJSON(r.body).value()["host"], c.host) << "the app sees the Host as sent";
    } else {
      expectRefusal(r, 421, "bad_request", "Use this app's tailnet name.", c.host);
    }
  }
}

TEST_F(FrontDoor, CrossSiteRequestsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  struct Case {
    std::string method;
    std::vector<std::string> lines;
    bool ok;
  } cases[] = {
      {"POST", {"Sec-Fetch-Site: same-origin", "Content-Length: 0"}, true},
      {"GET", {"Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: cors", "Sec-Fetch-Dest: empty"}, false},
      {"GET", {"Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"}, true},
      {"GET", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"}, true},
      {"POST",
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document", "Content-Length: 0"},
       false},
      {"POST", {"Origin: https://NOTES.EXAMPLE.TS.NET", "Content-Length: 0"}, true},
      {"POST", {"Origin: https://evil.example", "Content-Length: 0"}, false},
      // Each may come once: judged by either copy, a doubled one could pass.
      {"POST", {"Origin: ", "Origin: https://evil.example", "Content-Length: 0"}, false},
      {"POST",
       {"Origin: https://notes.example.ts.net", "Origin: https://notes.example.ts.net", "Content-Length: 0"},
       false},
      {"GET", {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: cross-site"}, false},
      {"GET", {"Sec-Fetch-Site: none", "sec-fetch-site: none"}, false},
  };
  for (const auto& c : cases) {
    Reply r = call(kOwner, head(c.method, "/", c.lines));
    const std::string what = c.method + " " + c.lines[0];
    if (c.ok)
      EXPECT_EQ(r.status, 200) << what;
    else
      expectRefusal(r, 403, "bad_request", "Cross-site requests are refused.", what);
  }
}

TEST_F(FrontDoor, EachKindOfCallerGetsItsAnswer) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  struct Case {
    const char* who;
    const char* src;
    std::string path;
    int status;
    std::string code;  // empty: the app answered
    std::string msg;
  } cases[] = {
      {"owner", kOwner, "/", 200, "", ""},
      {"owner without a display name", kNameless, "/", 200, "", ""},
      {"guest", kGuest, "/", 200, "", ""},
      {"unknown caller", kUnknown, "/", 403, "unknown_caller", "Unknown caller."},
      {"unknown caller at a reserved path", kUnknown, "/__zantrobel/whoami", 403, "unknown_caller", "Unknown caller."},
      {"another user", kOtherUser, "/", 403, "owner_only", "This app is private to its owner."},
      {"another user at whoami", kOtherUser, "/__zantrobel/whoami", 403, "owner_only",
       "This app is private to its owner."},
      {"another app's node", kOtherApp, "/", 403, "owner_only", "This app is private to its owner."},
      {"guest tag without a claim", kStranger, "/", 403, "not_invited", "You're not invited to this app."},
      {"guest tag without a claim, feedback", kStranger, "/__zantrobel/feedback", 403, "not_invited",
       "You're not invited to this app."},
      {"owner at the claim path", kOwner, "/__zantrobel/claim", 404, "not_found", "404 page not found"},
      {"another reserved path", kOwner, "/__zantrobel/other", 404, "not_found", "404 page not found"},
      {"reserved paths are compared exactly", kOwner, "/__zantrobel/Whoami", 404, "not_found", "404 page not found"},
  };
  for (const auto& c : cases) {
    Reply r = get(c.src, c.path);
    if (c.code.empty()) {
      EXPECT_EQ(r.status, 200) << c.who;
      EXPECT_EQ(base::parseJSON(r.body).value()["target"], c.path) << c.who;
    } else {
      expectRefusal(r, c.status, c.code, c.msg, c.who);
    }
  }
  // The claim path of an unclaimed device goes to the invite claim, which answers in JSON: an
  // empty body carries no key.
  Reply claim = call(kStranger, head("POST", "/__zantrobel/claim", {"Content-Length: 0"}));
  EXPECT_EQ(claim.status, 400);
  EXPECT_EQ(claim.header.get("Content-Type"), "application/json");
  EXPECT_EQ(claim.header.get("Zantrobel-Error"), "bad_request");
}

// The phone takes "Zantrobel-Error" and "Zantrobel-Connector-Version" for the connector's word:
// the app's copies never reach it, in any letter case, on a plain answer or a switch to
// WebSocket; the connector's own answers keep theirs.
TEST_F(FrontDoor, TheAppCantSpeakWithTheConnectorsVoice) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  // The head of the answer, read without waiting for the end of a tunnel.
  auto answerHead = [&](const char* src, const std::string& request) {
    auto c = dialFrom(src, door_);
    if (!c || !c->writeAll(request)) return Reply{};
    std::string got;
    char buf[4096];
    c->setReadDeadline(httpx::Clock::now() + 3s);
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = c->readSome(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return parse(got);
  };
  struct Case {
    const char* what;
    const char* src;
    std::string request;
    int status;
    bool version;  // the connector's own version header
  } cases[] = {
      {"the owner's page", kOwner, head("GET", "/", {"X-Speak-As-Connector: 1"}), 200, false},
      {"a guest's page", kGuest, head("GET", "/page", {"X-Speak-As-Connector: 1"}), 200, false},
      {"a WebSocket", kOwner,
       head("GET", "/ws", {"Connection: Upgrade", "Upgrade: websocket", "X-Speak-As-Connector: 1"}), 101, false},
      {"the connector's own whoami", kOwner, head("GET", "/__zantrobel/whoami", {"X-Speak-As-Connector: 1"}), 200,
       true},
  };
  for (const auto& c : cases) {
    Reply r = answerHead(c.src, c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_FALSE(r.header.has("Zantrobel-Error")) << c.what;
    EXPECT_EQ(r.header.values("Zantrobel-Connector-Version"),
              c.version ? std::vector<std::string>{version()} : std::vector<std::string>{})
        << c.what;
    EXPECT_EQ(r.header.get("X-App"), c.version ? "" : "kept") << c.what << ": the app's other fields pass";
  }
}

TEST_F(FrontDoor, NoClientClaimOfIdentityReachesTheApp) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  Reply r = get(kOwner, "/page?x=1",
                {
                    "X-Zantrobel-User: boss",
                    "Zantrobel_Role: owner",
                    "zantrobel-role: guest",
                    "ZANTROBEL-USER-ID: boss",
                    "tailscale-user-login: boss@example.com",
                    "Tailscale_User_Name: Boss",
                    "X-Real-IP: 10.1.2.3",
                    "Forwarded: for=10.1.2.3",
                    "x-forwarded-for: 10.1.2.3",
                    "X-Forwarded-For: 10.9.9.9",
                    "X_Forwarded_Host: evil.example",
                    "X-Forwarded-Proto: http",
                    // The door's own identity headers must survive a client naming them as
                    // hop-by-hop.
                    "Connection: close, Zantrobel-Role, Zantrobel-User, X-Custom",
                    "X-Custom: dropped as hop-by-hop",
                    "Cookie: session=1",
                });
  ASSERT_EQ(r.status, 200);
  auto fields = received(r);
  std::vector<std::pair<std::string, std::string>> identity;
  for (const auto& [k, v] : fields)
    if (isReservedHeader(k)) identity.emplace_back(k, v);
  std::vector<std::pair<std::string, std::string>> want = {
      {"Tailscale-User-Login", "amelie@example.com"},
      {"Tailscale-User-Name", "=?utf-8?q?Am=C3=A9lie?="},
      {"Zantrobel-User", "=?utf-8?q?Am=C3=A9lie?="},
      {"Zantrobel-User-Id", "amelie@example.com"},
      {"Zantrobel-Role", "owner"},
      {"X-Forwarded-For", "127.0.0.2"},
      {"X-Forwarded-Host", kName},
      {"X-Forwarded-Proto", "https"},
  };
  EXPECT_EQ(identity, want);
  EXPECT_EQ(valuesOf(fields, "Cookie"), std::vector<std::string>{"session=1"});
  EXPECT_TRUE(valuesOf(fields, "X-Custom").empty());
  auto echo = base::parseJSON(r.body).value();
  EXPECT_EQ(echo["target"], "/page?x=1");
  EXPECT_EQ(echo["host"], kName);
}

TEST_F(FrontDoor, IdentityHeadersOfTheOwnerAndAGuest) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  auto identity = [&](const char* src) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : received(get(src, "/", {"Zantrobel-User: someone else"})))
      if (k.starts_with("Zantrobel-") || k.starts_with("Tailscale-")) out[k] = v;
    return out;
  };
  EXPECT_EQ(identity(kNameless), (std::map<std::string, std::string>{{"Tailscale-User-Login", "Amelie@Example.com"},
                                                                     {"Tailscale-User-Name", ""},
                                                                     {"Zantrobel-User", "Amelie@Example.com"},
                                                                     {"Zantrobel-User-Id", "Amelie@Example.com"},
                                                                     {"Zantrobel-Role", "owner"}}));
  EXPECT_EQ(identity(kGuest),
            (std::map<std::string, std::string>{
                {"Zantrobel-User", "Bo"}, {"Zantrobel-User-Id", "guest:p1"}, {"Zantrobel-Role", "guest"}}));
}

TEST_F(FrontDoor, AGuestsVisitFromABrowserIsNoted) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  auto opened = [&] { return sh_->opened(); };
  ASSERT_EQ(get(kGuest, "/").status, 200);
  EXPECT_FALSE(opened());  // no Sec-Fetch-Site: not a page the guest opened
  ASSERT_EQ(get(kOwner, "/", {"Sec-Fetch-Site: none"}).status, 200);
  EXPECT_FALSE(opened());  // the owner isn't a guest
  ASSERT_EQ(get(kGuest, "/", {"Sec-Fetch-Site: none"}).status, 200);
  EXPECT_TRUE(opened());
  EXPECT_EQ(stateOf(*sh_).Guests[0].LastOpened, base::formatDay(base::Time::now()));
}

TEST_F(FrontDoor, WhoamiAndTheSiteManifest) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  Reply o = get(kOwner, "/__zantrobel/whoami");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.header.get("Zantrobel-Connector-Version"), version());
  EXPECT_EQ(o.header.get("Content-Type"), "application/json");
  EXPECT_EQ(o.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(o.body, R"({"role":"owner","user":"Amélie","userId":"amelie@example.com","app":"notes","appName":"Notes",)"
                    R"("owner":"Amélie's laptop"})"
                    "\n");

  Reply g = get(kGuest, "/__zantrobel/whoami");
  EXPECT_EQ(g.status, 200);
  EXPECT_FALSE(g.header.has("Zantrobel-Connector-Version"));
  EXPECT_EQ(g.body, R"({"role":"guest","user":"Bo","userId":"guest:p1","app":"notes","appName":"Notes",)"
                    R"("owner":"Amélie's laptop"})"
                    "\n");

  // The app's home page here is JSON, so the manifest is the plain one.
  Reply m = get(kGuest, "/.well-known/zantrobel.json");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.header.get("Content-Type"), "application/json");
  EXPECT_EQ(m.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(m.body, R"({"name":"Notes","slug":"notes","icon":null,"themeColor":null,"version":1})"
                    "\n");
}

TEST_F(FrontDoor, WithoutADaemonSharingPathsAreRefusedOrUnknown) {
  ASSERT_NO_FATAL_FAILURE(open(false));
  // Without the daemon there are no guest records: the guest tag alone is no access.
  expectRefusal(get(kGuest, "/"), 403, "not_invited", "You're not invited to this app.", "guest");
  expectRefusal(get(kStranger, "/__zantrobel/claim"), 403, "not_invited", "You're not invited to this app.", "claim");
  expectRefusal(get(kOwner, "/__zantrobel/feedback"), 404, "not_found", "404 page not found", "feedback");
  Reply o = get(kOwner, "/__zantrobel/whoami");
  EXPECT_EQ(base::parseJSON(o.body).value()["owner"], "");
}

TEST_F(FrontDoor, OnlyWebSocketUpgradesPassAndLog101) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  for (const char* up : {"h2c", "websocket, h2c", "WebSocket2"}) {
    Reply r = get(kOwner, "/",
                  {"Connection: close, Upgrade, HTTP2-Settings", std::string("Upgrade: ") + up,
                   "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA"});
    expectRefusal(r, 400, "bad_request", "Only WebSocket upgrades are supported.", up);
  }
  // Two Upgrade fields count as much as one.
  expectRefusal(get(kOwner, "/", {"Connection: close, Upgrade", "Upgrade: websocket", "Upgrade: h2c"}), 400,
                "bad_request", "Only WebSocket upgrades are supported.", "two fields");

  auto c = dialFrom(kOwner, door_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->writeAll(head("GET", "/ws",
                               {"Connection: Upgrade", "Upgrade: WebSocket", "Sec-WebSocket-Version: 13",
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="})));
  std::string got;
  char buf[4096];
  c->setReadDeadline(httpx::Clock::now() + 3s);
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = c->readSome(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << got;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
  got.erase(0, got.find("\r\n\r\n") + 4);
  ASSERT_TRUE(c->writeAll("ping"));
  while (got.size() < 4) {
    auto n = c->readSome(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "ping");
  c.reset();
  EXPECT_EQ(line("GET /ws "), "[notes] GET /ws 101 D user=amelie@example.com role=owner");
}

TEST_F(FrontDoor, RevokingAGuestCutsItsOpenConnection) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  auto c = dialFrom(kGuest, door_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->writeAll(head("GET", "/ws", {"Connection: Upgrade", "Upgrade: websocket"})));
  std::string got;
  char buf[4096];
  c->setReadDeadline(httpx::Clock::now() + 3s);
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = c->readSome(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << got;
    got.append(buf, *n);
  }
  ASSERT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
  const auto before = httpx::Clock::now();
  node_->dropGuest("nGUEST");
  c->setReadDeadline(httpx::Clock::now() + 3s);
  for (;;) {
    auto n = c->readSome(buf, sizeof buf);
    if (!n) {
      EXPECT_FALSE(base::is(n.error(), httpx::errTimeout())) << "the tunnel stayed open";
      break;
    }
    if (*n == 0) break;
  }
  EXPECT_LT(httpx::Clock::now() - before, 2s);
  EXPECT_EQ(line("GET /ws "), "[notes] GET /ws 101 D user=Bo (bos-phone) role=guest");
}

TEST_F(FrontDoor, OneAccessLinePerRequest) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  get(kOwner, "/hello");
  EXPECT_EQ(line("GET /hello "), "[notes] GET /hello 200 D user=amelie@example.com role=owner");
  get(kUnknown, "/who");
  EXPECT_EQ(line("GET /who "), "[notes] GET /who 403 D user=- role=-");
  get(kOtherApp, "/tagged");
  EXPECT_EQ(line("GET /tagged "), "[notes] GET /tagged 403 D user=blog role=-");
  call(kOwner, head("GET", "/wrong-host", {}, "127.0.0.1"));
  EXPECT_EQ(line("GET /wrong-host "), "[notes] GET /wrong-host 421 D user=- role=-");

  // A long path is cut at 200 bytes, never inside a character; a line break can't start a
  // line of its own.
  std::string path = "/" + std::string(198, 'a') + "%C3%A9" + std::string(50, 'b');
  get(kOwner, path + "%0Afake");
  EXPECT_EQ(line("GET /aaaa"),
            "[notes] GET /" + std::string(198, 'a') + "... 200 D user=amelie@example.com role=owner");
  EXPECT_EQ(count("\nfake"), 0u);
}

// A handler that throws on its way is answered 500 by the server, and its access line says so.
TEST_F(FrontDoor, AFailureThatThrowsIsAnswered500AndLoggedSo) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  Reply r = get(kBroken, "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header.get("Connection"), "close");
  EXPECT_EQ(line("GET /boom "), "[notes] GET /boom 500 D user=- role=-");
  Reply a = call(kBroken, head("GET", "/v1/apps", {}), admin_);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(line("admin GET /v1/apps"), "[notes] admin GET /v1/apps 500 D user=- role=-");
  EXPECT_EQ(get(kOwner, "/after").status, 200);
}

TEST_F(FrontDoor, ABodyClosesTheAppConnectionAfterwards) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  auto remote = [](const Reply& r) { return base::parseJSON(r.body).value()["remote"].get<std::string>(); };
  Reply g1 = get(kOwner, "/a");
  Reply g2 = get(kOwner, "/b");
  EXPECT_EQ(remote(g1), remote(g2)) << "a GET's connection to the app is reused";
  Reply p = call(kOwner, head("POST", "/c", {"Content-Length: 5"}) + "hello");
  EXPECT_EQ(base::parseJSON(p.body).value()["body"], "hello");
  Reply g3 = get(kOwner, "/d");
  EXPECT_NE(remote(p), remote(g3)) << "the POST's connection was closed";
}

TEST_F(FrontDoor, AStoppedAppGets502) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  int closedPort;
  {
    auto ln = httpx::Listener::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    closedPort = std::stoi((*ln)->address().substr(10));
  }
  App stopped = app_;
  stopped.Port = closedPort;
  ASSERT_TRUE(node_->setApp(stopped));
  expectRefusal(get(kOwner, "/x"), 502, "unavailable",
                "Notes isn't responding on its computer right now. Try again in a moment.", "stopped app");
  EXPECT_EQ(line("GET /x "), "[notes] GET /x 502 D user=amelie@example.com role=owner");
  EXPECT_EQ(count("[notes] upstream error GET /x: "), 1u);
}

TEST_F(FrontDoor, AClientsBrokenBodyIsItsOwnFaultNotTheApps) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  // The head goes to the app before the chunk size turns out malformed.
  Reply r = call(kOwner, head("POST", "/upload", {"Transfer-Encoding: chunked"}) + "-1\r\nA\r\n0\r\n\r\n");
  expectRefusal(r, 400, "bad_request", "The request body couldn't be read.", "malformed chunk");
  EXPECT_EQ(line("POST /upload "), "[notes] POST /upload 400 D user=amelie@example.com role=owner");
  EXPECT_EQ(count("upstream error"), 0u);
}

TEST_F(FrontDoor, AnAppCantSwitchProtocolsUnasked) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  // The app answers 101 on /ws whatever the request; without an upgrade asked for, that is a
  // failure of the app's, never a tunnel.
  expectRefusal(get(kOwner, "/ws"), 502, "unavailable",
                "Notes isn't responding on its computer right now. Try again in a moment.", "101 unasked");
  EXPECT_EQ(line("GET /ws "), "[notes] GET /ws 502 D user=amelie@example.com role=owner");
  EXPECT_EQ(count("[notes] upstream error GET /ws: backend tried to switch protocol \"websocket\" when \"\" was "
                  "requested\n"),
            1u);
}

TEST_F(FrontDoor, TheAdminAPIIsTheOwnersAlone) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  struct Case {
    const char* who;
    const char* src;
    std::string request;
    int status;
    std::string body;
    bool version;
  } cases[] = {
      {"unknown caller", kUnknown, head("GET", "/v1/apps", {}), 403,
       R"({"error":"the admin API is for the owner only","code":"owner_only"})", false},
      {"another user", kOtherUser, head("GET", "/v1/apps", {}), 403,
       R"({"error":"the admin API is for the owner only","code":"owner_only"})", false},
      {"guest", kGuest, head("GET", "/v1/guests", {}), 403,
       R"({"error":"the admin API is for the owner only","code":"owner_only"})", false},
      {"unclaimed device at another host", kStranger, head("GET", "/", {}, "10.0.0.1"), 403,
       R"({"error":"the admin API is for the owner only","code":"owner_only"})", false},
      {"owner, another host", kOwner, head("GET", "/v1/apps", {}, "blog.example.ts.net"), 421,
       R"({"error":"use this node's tailnet name","code":"bad_request"})", true},
      {"owner, POST without the header", kOwner, head("POST", "/v1/invites", {"Content-Length: 0"}), 403,
       R"({"error":"send the header X-Zantrobel-Request: 1","code":"bad_request"})", true},
      {"owner, DELETE with another value", kOwner, head("DELETE", "/v1/invites/x", {"X-Zantrobel-Request: yes"}), 403,
       R"({"error":"send the header X-Zantrobel-Request: 1","code":"bad_request"})", true},
      {"owner, an invite without a body", kOwner,
       head("POST", "/v1/invites", {"X-Zantrobel-Request: 1", "Content-Length: 0"}), 400,
       R"({"error":"send {\"to\": \"Name\", \"app\": \"slug\"} or {\"person\": \"id\", \"app\": \"slug\"}","code":"bad_request"})",
       true},
      {"owner, GET needs no header", kOwner, head("GET", "/nothing", {}, "Notes.Example.ts.net.:8443"), 404,
       R"({"error":"no such endpoint","code":"not_found"})", true},
      {"owner, a port that isn't a number", kOwner, head("GET", "/v1/apps", {}, "notes.example.ts.net:abc"), 421,
       R"({"error":"use this node's tailnet name","code":"bad_request"})", true},
      {"owner, a port beyond 65535", kOwner, head("GET", "/v1/apps", {}, "notes.example.ts.net:99999"), 421,
       R"({"error":"use this node's tailnet name","code":"bad_request"})", true},
      {"owner, the name in brackets", kOwner, head("GET", "/v1/apps", {}, "[notes.example.ts.net]:8443"), 421,
       R"({"error":"use this node's tailnet name","code":"bad_request"})", true},
      // Which port isn't asked: the stand-in serves 443 on 10443 where it may not bind 443.
      {"owner, the front door's moved port", kOwner, head("GET", "/nothing", {}, "notes.example.ts.net:10443"), 404,
       R"({"error":"no such endpoint","code":"not_found"})", true},
      {"owner, two Origins", kOwner, head("GET", "/v1/guests", {"Origin:", "Origin: https://evil.example"}), 403,
       R"({"error":"cross-site requests are refused","code":"bad_request"})", true},
      {"owner, two Sec-Fetch-Sites", kOwner,
       head("DELETE", "/v1/invites/x",
            {"X-Zantrobel-Request: 1", "Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: cross-site"}),
       403, R"({"error":"cross-site requests are refused","code":"bad_request"})", true},
      {"owner, one Origin of a page elsewhere", kOwner, head("GET", "/nothing", {"Origin: https://evil.example"}), 404,
       R"({"error":"no such endpoint","code":"not_found"})", true},
  };
  for (const auto& c : cases) {
    Reply r = call(c.src, c.request, admin_);
    EXPECT_EQ(r.status, c.status) << c.who;
    EXPECT_EQ(r.body, c.body + "\n") << c.who;
    EXPECT_EQ(r.header.get("Content-Type"), "application/json") << c.who;
    EXPECT_EQ(r.header.get("Zantrobel-Error"), base::parseJSON(c.body).value()["code"]) << c.who;
    EXPECT_EQ(r.header.has("Zantrobel-Connector-Version"), c.version) << c.who;
  }
  EXPECT_EQ(line("admin GET /v1/apps 403"), "[notes] admin GET /v1/apps 403 D user=- role=-");
  EXPECT_EQ(line("admin GET /v1/guests"), "[notes] admin GET /v1/guests 403 D user=Bo (bos-phone) role=guest");
  EXPECT_EQ(line("admin GET /nothing"), "[notes] admin GET /nothing 404 D user=amelie@example.com role=owner");
}

TEST_F(FrontDoor, TheAdminAPIWithoutADaemonIsUnavailable) {
  ASSERT_NO_FATAL_FAILURE(open(false));
  Reply r = call(kOwner, head("GET", "/v1/apps", {}), admin_);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"not available","code":"unavailable"})"
                    "\n");
  EXPECT_EQ(r.header.get("Zantrobel-Connector-Version"), version());
}

TEST_F(FrontDoor, TheAdminAppListCountsPersonsAndProbesPorts) {
  ASSERT_NO_FATAL_FAILURE(open(true, R"([{"name":"Notes","slug":"notes","port":$PORT,"shareable":true},
                                         {"name":"Blog","slug":"blog","port":1}])"));
  seed(*sh_, [](sharingState& st) {
    // Bo's second device counts once; a removed guest not at all.
    st.addGuest({.DeviceID = "nGUEST2", .Person = "p1", .Name = "Bo", .App = "notes", .InviteID = "i2"});
    st.addGuest({.DeviceID = "nOLD",
                 .Person = "p2",
                 .Name = "Cy",
                 .App = "notes",
                 .InviteID = "i3",
                 .RemovedAt = base::Time::now()});
  });
  Reply r = adminCall("GET", "/v1/apps");
  EXPECT_EQ(r.status, 200);
  // In the configuration's order; without a node, "not running" and no "url".
  EXPECT_EQ(r.body,
            R"([{"slug":"notes","name":"Notes","state":"not running","online":true,"shareable":true,"guests":1},)"
            R"({"slug":"blog","name":"Blog","state":"not running","online":false,"shareable":false,"guests":0}])"
            "\n");
}

TEST_F(FrontDoor, TheAdminFeedbackAndScreenshots) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  sharingState st;
  for (const char* id : {"f0", "f1", "f2", "f3"})
    st.addFeedback({.ID = id, .App = id == std::string("f1") ? "blog" : "notes", .Role = Role::guest, .Note = id});
  st.FeedbackItems[1].Screenshot = "f1.png";
  st.FeedbackItems[1].ScreenshotBytes = 4;
  st.FeedbackItems[2].Screenshot = "f2.png";  // its file is gone
  st.FeedbackItems[3].Screenshot = "../sharing.json";
  ASSERT_TRUE(jsonfile::MkdirPrivate(dir_ / "feedback"));
  ASSERT_TRUE(jsonfile::WriteAtomic(dir_ / "feedback/f1.png", "\x89PNG"));
  ASSERT_TRUE(jsonfile::Save(dir_ / "sharing.json", st.toJSON()));

  auto listed = [&](const std::string& target) {
    std::vector<std::string> out;
    Reply r = adminCall("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    const base::Json list = base::parseJSON(r.body).value_or(base::Json::array());
    for (const auto& f : list) out.push_back(f["id"]);
    return out;
  };
  EXPECT_EQ(listed("/v1/feedback"), (std::vector<std::string>{"f3", "f2", "f1", "f0"}));
  EXPECT_EQ(listed("/v1/feedback?limit=many"), (std::vector<std::string>{"f3", "f2", "f1", "f0"}));
  EXPECT_EQ(listed("/v1/feedback?limit=2"), (std::vector<std::string>{"f3", "f2"}));
  EXPECT_EQ(listed("/v1/feedback?app=notes&limit=-1"), (std::vector<std::string>{"f3", "f2", "f0"}));
  EXPECT_EQ(adminCall("GET", "/v1/feedback?app=blog").body,
            R"([{"id":"f1","at":"0001-01-01T00:00:00Z","app":"blog","from":"","role":"guest","userId":"","device":"",)"
            R"("note":"f1","screenshot":"f1.png","screenshotBytes":4}])"
            "\n");

  Reply shot = adminCall("GET", "/v1/feedback/f1/screenshot");
  EXPECT_EQ(shot.status, 200);
  EXPECT_EQ(shot.body, "\x89PNG");
  EXPECT_EQ(shot.header.get("Content-Type"), "image/png");
  EXPECT_EQ(shot.header.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(shot.header.get("Cache-Control"), "private, max-age=3600");
  for (const char* id : {"f0", "f2", "f3", "nope"}) {
    Reply r = adminCall("GET", std::string("/v1/feedback/") + id + "/screenshot");
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, R"({"error":"no such screenshot","code":"not_found"})"
                      "\n")
        << id;
  }
  // What someone else put in the folder under a stored name: a link to the credential beside
  // it, a FIFO that would hold the request for good, a folder.
  st.addFeedback({.ID = "f4", .App = "notes", .Screenshot = "link.png"});
  st.addFeedback({.ID = "f5", .App = "notes", .Screenshot = "fifo.png"});
  st.addFeedback({.ID = "f6", .App = "notes", .Screenshot = "dir.png"});
  ASSERT_TRUE(jsonfile::Save(dir_ / "sharing.json", st.toJSON()));
  ASSERT_TRUE(jsonfile::WriteAtomic(dir_ / "credentials.json", R"({"token":"tskey-api-secret"})"));
  ASSERT_EQ(::symlink((dir_ / "credentials.json").c_str(), (dir_ / "feedback/link.png").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "feedback/fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ / "feedback/dir.png").c_str(), 0700), 0);
  for (const char* id : {"f4", "f5", "f6"}) {
    Reply r = adminCall("GET", std::string("/v1/feedback/") + id + "/screenshot");
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, R"({"error":"no such screenshot","code":"not_found"})"
                      "\n")
        << id;
  }

  std::ofstream(dir_ / "sharing.json") << "{";
  Reply damaged = adminCall("GET", "/v1/feedback");
  EXPECT_EQ(damaged.status, 500);
  EXPECT_EQ(damaged.header.get("Zantrobel-Error"), "internal");
}

TEST_F(FrontDoor, TheAdminRoutesRefuseWhatTheyCantDo) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"DELETE", "/v1/invites/nope", "", 404, R"(no unused invite "nope")"},
      {"DELETE", "/v1/invites/a%2Fb", "", 404, R"(no unused invite "a/b")"},  // one segment, decoded
      {"DELETE", "/v1/guests/nobody", "", 404, R"(no current guest matches "nobody"; see `zantrobel guests`)"},
      // "by" must be "person" exactly: with it, the name Bo is no person ID.
      {"DELETE", "/v1/guests/Bo?by=person", "", 404, R"(no current guest matches "Bo"; see `zantrobel guests`)"},
      {"DELETE", "/v1/guests/", "", 404, "no such endpoint"},
      {"PUT", "/v1/apps", "", 404, "no such endpoint"},
      {"POST", "/v1/apps", "", 404, "no such endpoint"},
      {"GET", "/v1/invites", "", 404, "no such endpoint"},
      {"GET", "/v1/feedback/f1", "", 404, "no such endpoint"},
      {"POST", "/v1/invites", "{", 400, R"(send {"to": "Name", "app": "slug"} or {"person": "id", "app": "slug"})"},
      {"POST", "/v1/invites", R"({"to":")" + std::string(9000, 'x') + R"(","app":"notes"})", 400,
       R"(send {"to": "Name", "app": "slug"} or {"person": "id", "app": "slug"})"},
      {"POST", "/v1/invites", "[1]", 400, R"(send {"to": "Name", "app": "slug"} or {"person": "id", "app": "slug"})"},
  };
  for (const auto& c : cases) {
    Reply r = adminCall(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    auto v = base::parseJSON(r.body);
    ASSERT_TRUE(v) << r.body;
    EXPECT_EQ((*v)["error"], c.error) << c.method << " " << c.target;
  }
  // A value that ends within the limit is read whatever follows, and goes on to the invite.
  Reply r = adminCall("POST", "/v1/invites", R"({"to":"Hal","app":"quiz"})" + std::string(9000, ' '));
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(base::parseJSON(r.body).value()["error"].get<std::string>(), HasSubstr("quiz"));
  // With "Person" the reference is read as anything, the guest's name included.
  Reply byName = adminCall("DELETE", "/v1/guests/Bo?by=Person");
  EXPECT_EQ(byName.status, 200) << byName.body;
  EXPECT_EQ(base::parseJSON(byName.body).value()["removed"][0]["name"], "Bo");
}

// The app gets the target's path and query as sent, in origin form whatever form the client
// used; the door judges the decoded path.
TEST_F(FrontDoor, TheAppGetsTheTargetAsSentInOriginForm) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  struct Case {
    std::string method, target;
    int status;
    std::string forwarded;  // what the app received; empty when the server or the door answered
  } cases[] = {
      {"GET", "/a%2Fb/c?q=1", 200, "/a%2Fb/c?q=1"},
      {"GET", "/a%2fb", 200, "/a%2fb"},
      {"GET", "/a%00b", 200, "/a%00b"},
      {"GET", "/x?q=%zz", 200, "/x?q=%zz"},
      {"GET", "/a%zz", 400, ""},
      {"GET", "/a%4", 400, ""},
      {"GET", "//double", 200, "//double"},
      {"GET", "http://notes.example.ts.net/x?y", 200, "/x?y"},
      {"GET", "http://u@notes.example.ts.net/x", 200, "/x"},
      {"GET", "http://notes.example.ts.net", 200, "/"},
      {"GET", "http://notes.example.ts.net?q=/x", 200, "/?q=/x"},
      {"GET", "http://notes.example.ts.net/x?", 200, "/x?"},
      {"GET", "http://blog.example.ts.net/x", 421, ""},  // the authority is the Host judged
      {"OPTIONS", "*", 200, "*"},
      {"GET", "", 400, ""},
      {"GET", "/a#frag", 400, ""},  // a fragment: the app would route on "/a"
      {"GET", "/a/../b", 200, "/a/../b"},
      {"GET", "/a/%2e%2e/b", 200, "/a/%2e%2e/b"},
      {"GET", "/x/../__zantrobel/whoami", 200, "/x/../__zantrobel/whoami"},
      {"GET", "/__zantrobel/../x", 404, ""},
      {"GET", "/__zantrobel%2Fwhoami", 200, ""},  // the door's own whoami
      {"GET", "/x?q=1?2", 200, "/x?q=1?2"},
      {"GET", "/a+b?q=a+b", 200, "/a+b?q=a+b"},
      {"GET", "/a|b[0]?q={1}|", 200, "/a|b[0]?q={1}|"},
      {"GET", "x/y", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = call(kOwner, head(c.method, c.target, {}));
    EXPECT_EQ(r.status, c.status) << r.body;
    auto echo = base::parseJSON(r.body);
    const bool reached = echo && echo->is_object() && echo->contains("target");
    EXPECT_EQ(reached, !c.forwarded.empty()) << r.body;
    if (reached) {
      EXPECT_EQ((*echo)["target"], c.forwarded);
    }
  }
}

// The admin API routes on the path still escaped, each segment decoded on its own: an escaped
// "/" stays inside its segment, and nothing is resolved.
TEST_F(FrontDoor, TheAdminAPIRoutesOnThePathAsSent) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  struct Case {
    std::string method, target;
    int status;
    std::string error;  // the JSON answer's; empty for a list, or the server's own refusal
  } cases[] = {
      {"GET", "/v1/apps", 200, ""},
      {"GET", "/v1/%61pps", 200, ""},
      {"GET", "/v1/apps?x=?/y", 200, ""},
      {"GET", "http://notes.example.ts.net:8443/v1/apps?x", 200, ""},
      {"GET", "http://notes.example.ts.net:8443", 404, "no such endpoint"},
      // Authorities that are none are refused, not read for a host of their own making.
      {"GET", "http://a@b@notes.example.ts.net:8443/v1/apps", 400, ""},
      {"GET", "http://evil|notes.example.ts.net:8443/v1/apps", 400, ""},
      {"GET", "http://notes.example.ts.net:8443?/v1/apps", 404, "no such endpoint"},
      {"GET", "/v1%2Fapps", 404, "no such endpoint"},
      {"GET", "/v1%2fapps", 404, "no such endpoint"},
      {"GET", "//v1/apps", 404, "no such endpoint"},
      {"GET", "/v1//apps", 404, "no such endpoint"},
      {"GET", "/v1/apps/", 404, "no such endpoint"},
      {"GET", "/v1/x/../apps", 404, "no such endpoint"},
      {"GET", "/v1/apps#frag", 400, ""},
      {"DELETE", "/v1/invites/a%2Fb", 404, R"(no unused invite "a/b")"},
      {"DELETE", "/v1/invites/a%2fb", 404, R"(no unused invite "a/b")"},
      {"DELETE", "/v1/invites/a%00b", 404, R"(no unused invite "a\x00b")"},
      {"DELETE", "/v1/invites/..", 404, R"(no unused invite "..")"},
      {"DELETE", "/v1/invites/%2e%2e", 404, R"(no unused invite "..")"},
      {"DELETE", "/v1/invites/a+b?x=a+b", 404, R"(no unused invite "a+b")"},
      {"DELETE", "/v1/invites/%zz", 400, ""},
      {"DELETE", "/v1/invites/%4", 400, ""},
      {"OPTIONS", "*", 404, "no such endpoint"},
      {"GET", "", 400, ""},
      {"GET", "v1/apps", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = adminCall(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error.empty()) continue;
    auto v = base::parseJSON(r.body);
    ASSERT_TRUE(v) << r.body;
    EXPECT_EQ((*v)["error"], c.error);
  }
}

// A writer that keeps what reaches it.
struct KeptWriter : httpx::ResponseWriter {
  httpx::Header h;
  std::vector<int> codes;
  std::string body;
  int flushes = 0;
  httpx::Clock::time_point deadline{};
  bool hijacked = false;
  httpx::Header& header() override { return h; }
  void writeHeader(int code) override { codes.push_back(code); }
  base::Status write(std::string_view d) override {
    body += d;
    return {};
  }
  base::Status flush() override {
    ++flushes;
    return {};
  }
  void setReadDeadline(httpx::Clock::time_point t) override { deadline = t; }
  base::Result<std::pair<std::shared_ptr<httpx::Conn>, std::string>> hijack() override {
    hijacked = true;
    return base::fail("kept");
  }
  int status() const override { return codes.empty() ? 0 : codes.front(); }
};

TEST(StatusRecorder, RecordsTheFirstFinalStatusAndPassesEverythingOn) {
  KeptWriter w;
  statusRecorder rec(w);
  EXPECT_EQ(rec.recorded(), 0);
  EXPECT_EQ(rec.code(), 200);
  rec.writeHeader(100);  // an interim answer isn't the request's status
  rec.writeHeader(404);
  rec.writeHeader(500);
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(w.codes, (std::vector<int>{100, 404, 500}));
  ASSERT_TRUE(rec.write("x"));
  ASSERT_TRUE(rec.flush());
  const auto t = httpx::Clock::now();
  rec.setReadDeadline(t);
  EXPECT_FALSE(rec.hijack());
  rec.header().set("A", "b");
  EXPECT_EQ(w.body, "x");
  EXPECT_EQ(w.flushes, 1);
  EXPECT_EQ(w.deadline, t);
  EXPECT_TRUE(w.hijacked);
  EXPECT_EQ(w.h.get("A"), "b");
  EXPECT_EQ(&rec.unwrap(), &w);

  KeptWriter w2;
  statusRecorder writes(w2);
  ASSERT_TRUE(writes.write("y"));
  writes.writeHeader(101);
  EXPECT_EQ(writes.recorded(), 200);
  KeptWriter w3;
  statusRecorder upgrade(w3);
  upgrade.writeHeader(101);
  EXPECT_EQ(upgrade.recorded(), 101);
}

}  // namespace
}  // namespace connector
