/*
 * Tests an app node's front door and owner admin gate through the FrontDoor fixture. open(true)
 * starts the node with a daemon and open(false) without one, and requests come from named tailnet
 * sources such as kOwner, kGuest or kUnknown. Each test checks the status, the refusal code, what
 * the app echoed back (target, host, remote address or body) and the access lines the node logged.
 * A last test checks statusRecorder on its own against KeptWriter, a writer that keeps every call
 * made on it.
 */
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

// The Host is compared with the node's name ignoring letter case and a trailing dot, and any
// numeric port in range is allowed. An address, another node's name, a name that only begins with
// the node's, a non-numeric, empty or out-of-range port, and a bracketed name are all refused with
// 421.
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
    // head's fourth argument sets the Host line, so each case's host is sent exactly as written.
    Reply r = call(kOwner, head("GET", "/", {}, c.host));
    if (c.ok) {
      EXPECT_EQ(r.status, 200) << c.host;
      EXPECT_EQ(base::parseJSON(r.body).value()["host"], c.host) << "the app sees the Host as sent";
    } else {
      expectRefusal(r, 421, "bad_request", "Use this app's tailnet name.", c.host);
    }
  }
}

// Worked through the table: a same-site fetch in cors mode is refused while a same-site navigation
// passes. A cross-site navigation passes as a GET but not as a POST. Origin is matched to the node
// ignoring case. A doubled Origin or Sec-Fetch-Site is refused even when both copies agree, and
// names that differ only in case count as doubles.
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

// The order of the door's checks shows in this table. An unknown caller is refused before any path
// is looked at, and a caller with no role is refused before whoami. The owner at the claim path
// falls through to the reserved-prefix 404, since the claim route serves only an unclaimed device
// or a guest. Reserved paths are compared byte for byte, so /__zantrobel/Whoami is a 404.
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
    // An empty code means the request reached the app, whose echo must carry the path as sent.
    if (c.code.empty()) {
      EXPECT_EQ(r.status, 200) << c.who;
      EXPECT_EQ(base::parseJSON(r.body).value()["target"], c.path) << c.who;
    } else {
      expectRefusal(r, c.status, c.code, c.msg, c.who);
    }
  }
  // The claim path of an unclaimed device or a guest, and the feedback form of the owner or a
  // guest, go to the node's route table (the daemon's tests run sharing's own pages there).
  struct Page {
    const char* src;
    const char* path;
    const char* page;
    const char* role;
  } pages[] = {
      {kStranger, "/__zantrobel/claim", "claim", "unclaimed"},
      {kGuest, "/__zantrobel/claim", "claim", "guest"},
      {kOwner, "/__zantrobel/feedback", "feedback", "owner"},
      {kGuest, "/__zantrobel/feedback", "feedback", "guest"},
  };
  for (const auto& p : pages) {
    // These are empty POSTs to the pages. The route table's reply names the page, the role the
    // door decided and the app's slug.
    Reply r = call(p.src, head("POST", p.path, {"Content-Length: 0"}));
    EXPECT_EQ(r.status, 200) << p.path << " " << p.role;
    EXPECT_EQ(base::parseJSON(r.body).value_or(nullptr),
              base::Json({{"page", p.page}, {"role", p.role}, {"app", "notes"}}))
        << p.path << " " << p.role;
  }
}

// The phone takes "Zantrobel-Error" and "Zantrobel-Connector-Version" for the connector's word:
// the app's copies never reach it, in any letter case, on a plain answer or a switch to
// WebSocket; the connector's own answers keep theirs.
TEST_F(FrontDoor, TheAppCantSpeakWithTheConnectorsVoice) {
  // Every request carries X-Speak-As-Connector. The checks require that neither connector field
  // survives from the app while the app's own X-App field does. The exception is whoami, which the
  // door answers itself with its version header.
  ASSERT_NO_FATAL_FAILURE(open(true));
  // The head of the answer, read without waiting for the end of a tunnel.
  auto answerHead = [&](const char* src, const std::string& request) {
    // A WebSocket answer opens a tunnel that never ends, so only the bytes up to the blank line
    // that closes the head are read, within a 3-second deadline. A failed dial or write gives a
    // default Reply.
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

// Every identity or forwarding claim the client makes, in any letter case or with underscores for
// hyphens, must give way to the door's own values. The Connection line also names identity headers
// as hop-by-hop, to check that they are still sent.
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
  // Only the reserved fields are kept, in the order the app received them, so the comparison below
  // also fixes their order.
  for (const auto& [k, v] : fields)
    if (isReservedHeader(k)) identity.emplace_back(k, v);
  // The accented display name arrives as an RFC 2047 encoded word. X-Forwarded-For is the caller's
  // address without its port, as rewrite takes it from splitHostPort.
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
  // Ordinary fields pass through once, while X-Custom, named in Connection, is dropped.
  EXPECT_EQ(valuesOf(fields, "Cookie"), std::vector<std::string>{"session=1"});
  EXPECT_TRUE(valuesOf(fields, "X-Custom").empty());
  auto echo = base::parseJSON(r.body).value();
  EXPECT_EQ(echo["target"], "/page?x=1");
  EXPECT_EQ(echo["host"], kName);
}

// The owner with no display name gets an empty Tailscale-User-Name, and the login in the tailnet's
// letter case as Zantrobel-User. A guest gets no Tailscale- fields at all and a guest: user ID.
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

// A guest's visit is noted only when the request has a Sec-Fetch-Site field, which browsers send.
// The first request lacks one and the second comes from the owner, so only the third marks the app
// as opened.
TEST_F(FrontDoor, AGuestsVisitFromABrowserIsNoted) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  auto opened = [&] { return sh_->opened(); };
  ASSERT_EQ(get(kGuest, "/").status, 200);
  EXPECT_FALSE(opened());  // no Sec-Fetch-Site: not a page the guest opened
  ASSERT_EQ(get(kOwner, "/", {"Sec-Fetch-Site: none"}).status, 200);
  EXPECT_FALSE(opened());  // the owner isn't a guest
  ASSERT_EQ(get(kGuest, "/", {"Sec-Fetch-Site: none"}).status, 200);
  EXPECT_TRUE(opened());
  // The note is kept as a day, so it must match today in formatDay's form.
  EXPECT_EQ(stateOf(*sh_).Guests[0].LastOpened, base::formatDay(base::Time::now()));
}

// Both answers are uncached JSON. Only the owner's carries the connector's version, because whoami
// sets it for the owner role alone.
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
  // With open(false), feedback finds no route and falls to the reserved-prefix 404.
  expectRefusal(get(kOwner, "/__zantrobel/feedback"), 404, "not_found", "404 page not found", "feedback");
  Reply o = get(kOwner, "/__zantrobel/whoami");
  // Without a daemon the owner label is empty.
  EXPECT_EQ(base::parseJSON(o.body).value()["owner"], "");
}

// Any Upgrade value other than websocket, in any field, is refused with 400, even when websocket
// is listed first. The comparison ignores case, so Upgrade: WebSocket below opens a tunnel.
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
  // After the head, bytes written into the tunnel come back unchanged, which shows the connection
  // was handed over rather than read as HTTP.
  got.erase(0, got.find("\r\n\r\n") + 4);
  ASSERT_TRUE(c->writeAll("ping"));
  while (got.size() < 4) {
    auto n = c->readSome(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "ping");
  // Closing the client ends the tunnel and the handler, whose return writes the access line with
  // 101 as its status.
  c.reset();
  EXPECT_EQ(line("GET /ws "), "[notes] GET /ws 101 D user=amelie@example.com role=owner");
}

// The guest's device is tagged, so its request runs under a tracked context. dropGuest must end
// that context, and with it the open tunnel.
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
      // A read timeout means the tunnel outlived the revoke; any other error or an end of stream
      // means it was cut.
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
  // An unknown caller has no name or role, so both print as a dash.
  EXPECT_EQ(line("GET /who "), "[notes] GET /who 403 D user=- role=-");
  get(kOtherApp, "/tagged");
  // Another app's tagged node has a name but no role here, so its role prints as a dash.
  EXPECT_EQ(line("GET /tagged "), "[notes] GET /tagged 403 D user=blog role=-");
  call(kOwner, head("GET", "/wrong-host", {}, "127.0.0.1"));
  // A wrong Host is refused before the tailnet is asked who is calling, so even the owner's
  // request logs no user.
  EXPECT_EQ(line("GET /wrong-host "), "[notes] GET /wrong-host 421 D user=- role=-");

  // A long path is cut at 200 bytes, never inside a character; a line break can't start a
  // line of its own.
  std::string path = "/" + std::string(198, 'a') + "%C3%A9" + std::string(50, 'b');
  get(kOwner, path + "%0Afake");
  // The logged path is the decoded one, cut at 200 bytes. The slash and 198 a's fill 199 bytes,
  // and the two-byte é would reach 201, so the cut falls before it and ... is appended.
  EXPECT_EQ(line("GET /aaaa"),
            "[notes] GET /" + std::string(198, 'a') + "... 200 D user=amelie@example.com role=owner");
  // The decoded %0A must not let fake start a log line of its own.
  EXPECT_EQ(count("\nfake"), 0u);
}

// A handler that throws on its way is answered 500 by the server, and its access line says so.
TEST_F(FrontDoor, AFailureThatThrowsIsAnswered500AndLoggedSo) {
  // Nothing has gone out when the handler throws, so the server answers 500 and closes the
  // connection. statusRecorder::logged reports 500 even though no status was written.
  ASSERT_NO_FATAL_FAILURE(open(true));
  Reply r = get(kBroken, "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header.get("Connection"), "close");
  EXPECT_EQ(line("GET /boom "), "[notes] GET /boom 500 D user=- role=-");
  Reply a = call(kBroken, head("GET", "/v1/apps", {}), admin_);
  EXPECT_EQ(a.status, 500);
  // The admin gate logs its failure the same way behind its admin prefix, and the server keeps
  // serving afterwards.
  EXPECT_EQ(line("admin GET /v1/apps"), "[notes] admin GET /v1/apps 500 D user=- role=-");
  EXPECT_EQ(get(kOwner, "/after").status, 200);
}

TEST_F(FrontDoor, ABodyClosesTheAppConnectionAfterwards) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  auto remote = [](const Reply& r) { return base::parseJSON(r.body).value()["remote"].get<std::string>(); };
  Reply g1 = get(kOwner, "/a");
  Reply g2 = get(kOwner, "/b");
  // The app reports the address its connection came from. Equal addresses mean a GET's connection
  // was reused, while a request with a body sets close on the outgoing request, so the next
  // request dials again.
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
  // Besides the access line with 502, the failure is logged exactly once as an upstream error.
  EXPECT_EQ(count("[notes] upstream error GET /x: "), 1u);
}

TEST_F(FrontDoor, AClientsBrokenBodyIsItsOwnFaultNotTheApps) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  // The head goes to the app before the chunk size turns out malformed.
  Reply r = call(kOwner, head("POST", "/upload", {"Transfer-Encoding: chunked"}) + "-1\r\nA\r\n0\r\n\r\n");
  // The size -1 fails the read of the client's body, which the body error handler answers with 400
  // without blaming the app.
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
  // The reverse proxy rejects the switch, and it is logged once as an upstream error with an empty
  // requested upgrade.
  EXPECT_EQ(count("[notes] upstream error GET /ws: backend tried to switch protocol \"websocket\" when \"\" was "
                  "requested\n"),
            1u);
}

// The gate hands what it lets through to the route table's admin routes, with the path as sent
// and the node it came to, and counts it as a request like the front door's.
TEST_F(FrontDoor, TheAdminGateHandsTheOwnerToTheRouteTable) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  // The path reaches the route table as sent, with %2F still encoded and without its query.
  Reply r = adminCall("GET", "/v1/some%2Fthing?x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(base::parseJSON(r.body).value_or(nullptr),
            base::Json({{"page", "admin"}, {"app", "notes"}, {"path", "/v1/some%2Fthing"}}));
  EXPECT_EQ(r.header.get("Zantrobel-Connector-Version"), version());
  Reply g = call(kGuest, head("GET", "/v1/some%2Fthing", {}), admin_);
  EXPECT_EQ(g.status, 403);
  // Both requests count as begun, including the refused guest's, since the gate notes a request
  // before it identifies the caller.
  EXPECT_EQ(host_->begun.load(), 2);
  // A request counts as ended only when its handler returns, which can be after the client already
  // has the reply, so this polls for up to a second in 5 ms steps.
  for (int i = 0; i < 200 && host_->ended.load() != 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(host_->ended.load(), 2);
}

TEST_F(FrontDoor, TheAdminAPIWithoutADaemonIsUnavailable) {
  ASSERT_NO_FATAL_FAILURE(open(false));
  Reply r = call(kOwner, head("GET", "/v1/apps", {}), admin_);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"not available","code":"unavailable"})"
                    "\n");
  // The version header shows the owner passed the gate; the 503 comes from the route table behind
  // it.
  EXPECT_EQ(r.header.get("Zantrobel-Connector-Version"), version());
}

// The app gets the target's path and query as sent, in origin form whatever form the client
// used; the door judges the decoded path.
TEST_F(FrontDoor, TheAppGetsTheTargetAsSentInOriginForm) {
  // Worked cases: a bad escape in the path is refused with 400 while one in the query passes. An
  // absolute target is forwarded in origin form, with / for an empty path and a trailing ? kept.
  // Dot segments are not cleaned, so /__zantrobel/../x is a reserved-prefix 404 while
  // /x/../__zantrobel/whoami reaches the app. /__zantrobel%2Fwhoami decodes to the door's own
  // whoami.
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
    // A body with a target field can only be the app's echo, so its presence tells whether the
    // request was forwarded.
    const bool reached = echo && echo->is_object() && echo->contains("target");
    EXPECT_EQ(reached, !c.forwarded.empty()) << r.body;
    if (reached) {
      EXPECT_EQ((*echo)["target"], c.forwarded);
    }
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
  // hijack fails here but records that the call reached this writer.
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
  // 100 is skipped as interim and 404 is the first final status, so the later 500 doesn't replace
  // it, though all three codes reach the writer.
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
  // A write before any header records 200, so a later 101 can't replace it. On a fresh recorder,
  // 101 is final and is recorded.
  EXPECT_EQ(writes.recorded(), 200);
  KeptWriter w3;
  statusRecorder upgrade(w3);
  upgrade.writeHeader(101);
  EXPECT_EQ(upgrade.recorded(), 101);
}

}  // namespace
}  // namespace connector
