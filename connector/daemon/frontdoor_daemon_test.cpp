// The front door and the admin API's gate with what the real daemon hands its nodes: sharing's
// claim and admin routes over the daemon's configuration and sharing record.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/core/sharing_testing.hpp"
#include "connector/core/version.hpp"
#include "connector/daemon/frontdoor_daemon_testing.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;
using namespace frontdoortest;
using ::testing::HasSubstr;

// The claim path of an unclaimed device goes to the invite claim, which answers in JSON: an
// empty body carries no key.
TEST_F(FrontDoorWithDaemon, TheClaimPathGoesToTheInviteClaim) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  // An empty body with Content-Length 0 gives the claim nothing to read. The 400 with a JSON body
  // and the bad_request code shows the request was routed to the invite claim's handler, not
  // answered as an unknown path.
  Reply claim = call(kStranger, head("POST", "/__zantrobel/claim", {"Content-Length: 0"}));
  EXPECT_EQ(claim.status, 400);
  EXPECT_EQ(claim.header.get("Content-Type"), "application/json");
  EXPECT_EQ(claim.header.get("Zantrobel-Error"), "bad_request");
}

// Each case sends one request to the admin listener as a given caller. It checks the status, the
// exact JSON body, the error code repeated in the Zantrobel-Error header, and whether the
// connector version header is present. That header is present on every owner case and absent on
// every refusal to anyone else, so a caller who isn't the owner learns no version.
TEST_F(FrontDoorWithDaemon, TheAdminAPIIsTheOwnersAlone) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  // Callers other than the owner get 403 owner_only whatever the path, host or method. For the
  // owner, the Host check ignores case, a trailing dot and any numeric port, but answers 421 to a
  // port that isn't a number, a port above 65535 and a bracketed name. POST and DELETE need
  // X-Zantrobel-Request with the value 1 exactly; GET needs none. A repeated Origin or
  // Sec-Fetch-Site is refused even when one copy is empty or same-origin, while a single Origin
  // from elsewhere on a GET goes on to routing and its 404.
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
    // admin_ sends the call to the admin API's listener rather than the front door, and c.src
    // picks which caller the request comes from.
    Reply r = call(c.src, c.request, admin_);
    EXPECT_EQ(r.status, c.status) << c.who;
    // Every JSON answer is the object followed by one newline.
    EXPECT_EQ(r.body, c.body + "\n") << c.who;
    EXPECT_EQ(r.header.get("Content-Type"), "application/json") << c.who;
    // The expected header code is read from the case's own body, so each body must parse as JSON,
    // or value() throws.
    EXPECT_EQ(r.header.get("Zantrobel-Error"), base::parseJSON(c.body).value()["code"]) << c.who;
    EXPECT_EQ(r.header.has("Zantrobel-Connector-Version"), c.version) << c.who;
  }
  // The log records each admin request with its status and who made it. A caller with no identity
  // shows user=- role=-, a guest its name and device with role=guest, and the owner its login with
  // role=owner.
  EXPECT_EQ(line("admin GET /v1/apps 403"), "[notes] admin GET /v1/apps 403 D user=- role=-");
  EXPECT_EQ(line("admin GET /v1/guests"), "[notes] admin GET /v1/guests 403 D user=Bo (bos-phone) role=guest");
  EXPECT_EQ(line("admin GET /nothing"), "[notes] admin GET /nothing 404 D user=amelie@example.com role=owner");
}

// The app list follows the configuration's order. online comes from probing each app's port: notes
// answers, while blog on port 1 does not. guests counts persons with a current grant, so one
// person's two devices count once.
TEST_F(FrontDoorWithDaemon, TheAdminAppListCountsPersonsAndProbesPorts) {
  ASSERT_NO_FATAL_FAILURE(open(true, R"([{"name":"Notes","slug":"notes","port":$PORT,"shareable":true},
                                         {"name":"Blog","slug":"blog","port":1}])"));
  seed(*sh_, [](sharingState& st) {
    // Bo's second device counts once; a removed guest not at all.
    st.addGuest({.DeviceID = "nGUEST2", .Person = "p1", .Name = "Bo", .App = "notes", .InviteID = "i2"});
    // Setting RemovedAt marks this grant removed, so it drops out of the count even though it is
    // still in the record.
    st.addGuest({.DeviceID = "nOLD",
                 .Person = "p2",
                 .Name = "Cy",
                 .App = "notes",
                 .InviteID = "i3",
                 .RemovedAt = base::Time::now()});
  });
  // No app has a node here, so both report "not running" and neither carries a url.
  Reply r = adminCall("GET", "/v1/apps");
  EXPECT_EQ(r.status, 200);
  // In the configuration's order; without a node, "not running" and no "url".
  EXPECT_EQ(r.body,
            R"([{"slug":"notes","name":"Notes","state":"not running","online":true,"shareable":true,"guests":1},)"
            R"({"slug":"blog","name":"Blog","state":"not running","online":false,"shareable":false,"guests":0}])"
            "\n");
}

// Feedback is saved straight into sharing.json on disk, and the admin routes read it back from
// there, as the damaged file at the end shows. Lists come last-added first. limit applies only
// when it is a positive number, and app filters by slug. A screenshot is served only when its
// stored name is a regular file inside the feedback folder.
TEST_F(FrontDoorWithDaemon, TheAdminFeedbackAndScreenshots) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  sharingState st;
  for (const char* id : {"f0", "f1", "f2", "f3"})
    st.addFeedback({.ID = id, .App = id == std::string("f1") ? "blog" : "notes", .Role = Role::guest, .Note = id});
  st.FeedbackItems[1].Screenshot = "f1.png";
  st.FeedbackItems[1].ScreenshotBytes = 4;
  st.FeedbackItems[2].Screenshot = "f2.png";  // its file is gone
  // A stored name that climbs out of the feedback folder must not reach the file beside it.
  st.FeedbackItems[3].Screenshot = "../sharing.json";
  ASSERT_TRUE(jsonfile::MkdirPrivate(dir_ / "feedback"));
  ASSERT_TRUE(jsonfile::WriteAtomic(dir_ / "feedback/f1.png", "\x89PNG"));
  // Saved after the screenshot file exists, so the record and the folder agree when the first
  // request reads them.
  ASSERT_TRUE(jsonfile::Save(dir_ / "sharing.json", st.toJSON()));

  // Lists the ids in the order answered. A body that fails to parse becomes an empty array, so a
  // bad reply fails the comparison instead of throwing.
  auto listed = [&](const std::string& target) {
    std::vector<std::string> out;
    Reply r = adminCall("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    const base::Json list = base::parseJSON(r.body).value_or(base::Json::array());
    for (const auto& f : list) out.push_back(f["id"]);
    return out;
  };
  EXPECT_EQ(listed("/v1/feedback"), (std::vector<std::string>{"f3", "f2", "f1", "f0"}));
  // A limit that isn't a number is ignored, so the full list comes back.
  EXPECT_EQ(listed("/v1/feedback?limit=many"), (std::vector<std::string>{"f3", "f2", "f1", "f0"}));
  EXPECT_EQ(listed("/v1/feedback?limit=2"), (std::vector<std::string>{"f3", "f2"}));
  // With -1 the limit is ignored again, and the app filter alone drops f1.
  EXPECT_EQ(listed("/v1/feedback?app=notes&limit=-1"), (std::vector<std::string>{"f3", "f2", "f0"}));
  // Fields never set still appear: the zero time as 0001-01-01T00:00:00Z and empty strings for
  // from, userId and device.
  EXPECT_EQ(adminCall("GET", "/v1/feedback?app=blog").body,
            R"([{"id":"f1","at":"0001-01-01T00:00:00Z","app":"blog","from":"","role":"guest","userId":"","device":"",)"
            R"("note":"f1","screenshot":"f1.png","screenshotBytes":4}])"
            "\n");

  Reply shot = adminCall("GET", "/v1/feedback/f1/screenshot");
  // The screenshot comes back as its raw bytes with the headers below: nosniff keeps browsers to
  // the stated type, and private caching holds it for an hour.
  EXPECT_EQ(shot.status, 200);
  EXPECT_EQ(shot.body, "\x89PNG");
  EXPECT_EQ(shot.header.get("Content-Type"), "image/png");
  EXPECT_EQ(shot.header.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(shot.header.get("Cache-Control"), "private, max-age=3600");
  // f0 has no screenshot, f2's file is missing, f3's name leaves the folder and nope is no id. All
  // four give the same 404, so the answer doesn't tell them apart.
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
  // The credential file is written so that link.png has a real target; the route must still refuse
  // it.
  ASSERT_TRUE(jsonfile::WriteAtomic(dir_ / "credentials.json", R"({"token":"tskey-api-secret"})"));
  ASSERT_EQ(::symlink((dir_ / "credentials.json").c_str(), (dir_ / "feedback/link.png").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "feedback/fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ / "feedback/dir.png").c_str(), 0700), 0);
  // A symlink, a FIFO and a folder under a stored name each get the same 404 as a missing file.
  for (const char* id : {"f4", "f5", "f6"}) {
    Reply r = adminCall("GET", std::string("/v1/feedback/") + id + "/screenshot");
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, R"({"error":"no such screenshot","code":"not_found"})"
                      "\n")
        << id;
  }

  // Truncating the record to a lone brace makes it unparsable; the route answers 500 with the
  // internal code rather than an empty list.
  std::ofstream(dir_ / "sharing.json") << "{";
  Reply damaged = adminCall("GET", "/v1/feedback");
  EXPECT_EQ(damaged.status, 500);
  EXPECT_EQ(damaged.header.get("Zantrobel-Error"), "internal");
}

// Each case checks the status and the JSON error message of an admin route that can't carry out
// the request: unknown ids, unknown methods or paths, and invite bodies that are malformed, not
// objects, or carry a value too long.
TEST_F(FrontDoorWithDaemon, TheAdminRoutesRefuseWhatTheyCantDo) {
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
  // Every refusal here is JSON with an error field, so a reply that fails to parse stops the case.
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
  // The answer lists each removed grant, and its name shows which guest matched.
  EXPECT_EQ(base::parseJSON(byName.body).value()["removed"][0]["name"], "Bo");
}

// The admin API routes on the path still escaped, each segment decoded on its own: an escaped
// "/" stays inside its segment, and nothing is resolved.
TEST_F(FrontDoorWithDaemon, TheAdminAPIRoutesOnThePathAsSent) {
  // Percent escapes are decoded after the path is split, so %61 reads as a letter but %2F or %2f
  // never splits a segment. Empty segments, a trailing slash, dot segments and a missing path
  // leave no route and give 404. An absolute-form target is routed on its path. A fragment, a
  // malformed escape, an empty target or one without a leading slash gets the server's 400.
  ASSERT_NO_FATAL_FAILURE(open(true));
  struct Case {
    std::string method, target;
    int status;
    // For a 400 from the server itself the body isn't the API's JSON, so only the status is
    // checked.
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
    // The trace names the request on every failure inside the loop, including the ASSERT that ends
    // it.
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = adminCall(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty expected error means the status alone is checked: a 200 list or the server's own
    // refusal.
    if (c.error.empty()) continue;
    auto v = base::parseJSON(r.body);
    ASSERT_TRUE(v) << r.body;
    EXPECT_EQ((*v)["error"], c.error);
  }
}

}  // namespace
}  // namespace connector
