/*
 * Checks what the wire helpers put on the wire. The error writers are checked in their text and
 * JSON forms, and writeJSON's encoding is checked too. The views are checked as they cut stored
 * guest, invite, device and feedback records down to their visible members, and so are the
 * guestList and revokeResult views built on them. recordingWriter stands in for the client's side:
 * it keeps the status, a copy of the header taken when it is written, and the body. Most tests are
 * tables of cases, each labelled with SCOPED_TRACE, so a failure names its case.
 */
#include "connector/core/wire.hpp"

#include <gtest/gtest.h>

namespace connector {
namespace {

// Records what a handler sends, as the client would see it.
class recordingWriter : public httpx::ResponseWriter {
 public:
  // The header a handler edits. Changes made after writeHeader never reach sent_, just as they
  // would never reach a client.
  httpx::Header& header() override { return header_; }
  void writeHeader(int status) override {
    // Only the first writeHeader counts, and a status of 0 means nothing has gone out yet. The
    // header is copied at that moment, so sent() shows what the client would have received.
    if (status_ == 0) {
      status_ = status;
      sent_ = header_;
    }
  }
  base::Status write(std::string_view data) override {
    // A body written with no status first goes out as 200, with the header as it stood then.
    if (status_ == 0) writeHeader(200);
    body += data;
    return {};
  }
  base::Status flush() override { return {}; }
  void setReadDeadline(httpx::Clock::time_point) override {}
  // Hijacking always fails here, with a plain message.
  base::Result<std::pair<std::shared_ptr<httpx::Conn>, std::string>> hijack() override {
    return base::fail("not supported");
  }
  // Stays 0 until a header has gone out.
  int status() const override { return status_; }

  const httpx::Header& sent() const { return sent_; }  // the header as it went out
  std::string body;

 private:
  // header_ is the handler's working copy; sent_ is the snapshot taken at the first writeHeader.
  httpx::Header header_, sent_;
  int status_ = 0;
};

base::Json parse(const std::string& text) { return base::Json::parse(text); }

// Every case starts from a header the handler had already filled. The checks show that the error
// code replaces an earlier error header, and that each form sets its own content type and a body
// ending in a newline.
TEST(WireErrors, RefusalsInBothForms) {
  struct Case {
    const char* name;
    bool json;
    int status;
    const char* code;
    const char* msg;
    const char* contentType;
    std::string body;
  } cases[] = {
      {"front door", false, 403, "owner_only", "This app is private to its owner.", "text/plain; charset=utf-8",
       "This app is private to its owner.\n"},
      {"upstream", false, 502, "unavailable", "Notes <beta> isn't responding", "text/plain; charset=utf-8",
       "Notes <beta> isn't responding\n"},
      {"admin API", true, 404, "not_found", "No such invite.", "application/json",
       "{\"error\":\"No such invite.\",\"code\":\"not_found\"}\n"},
      {"escaped", true, 400, "bad_request", "a <b> & c", "application/json",
       "{\"error\":\"a \\u003cb\\u003e \\u0026 c\",\"code\":\"bad_request\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordingWriter w;
    // What a handler may have set before it decided to refuse.
    w.header().set("Zantrobel-Error", "earlier");
    // A length left from earlier would not match the refusal's body; the text form is expected to
    // drop it.
    w.header().set("Content-Length", "12345");
    if (c.json) {
      writeError(w, c.status, c.code, c.msg);
    } else {
      textError(w, c.status, c.code, c.msg);
    }
    EXPECT_EQ(w.status(), c.status);
    // values() must hold exactly the code: the earlier "earlier" is replaced, not added to.
    EXPECT_EQ(w.sent().values("Zantrobel-Error"), std::vector<std::string>{c.code});
    EXPECT_EQ(w.sent().get("Content-Type"), c.contentType);
    EXPECT_EQ(w.body, c.body);
    // Only the JSON form is checked for no-store, and only the text form for nosniff and the
    // dropped Content-Length.
    if (c.json) {
      EXPECT_EQ(w.sent().get("Cache-Control"), "no-store");
    } else {
      EXPECT_FALSE(w.sent().has("Content-Length"));
      EXPECT_EQ(w.sent().get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The output is compact and keeps the members in the order they were set (name, version, icon),
// with one trailing newline.
TEST(WireErrors, WriteJSONIsCompactWithANewline) {
  recordingWriter w;
  base::Json v = base::Json::object();
  v["name"] = "Notes & <more>";
  v["version"] = 1;
  // A null member is written as null, not left out.
  v["icon"] = nullptr;
  writeJSON(w, 200, v);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent().get("Content-Type"), "application/json");
  EXPECT_EQ(w.sent().get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body, "{\"name\":\"Notes \\u0026 \\u003cmore\\u003e\",\"version\":1,\"icon\":null}\n");
}

// A guest as sharing.json holds it, with a member the view doesn't know.
const char* kGuest = R"({
  "deviceId": "nD1", "person": "p1", "name": "Ann", "app": "notes", "deviceName": "ann-phone",
  "inviteId": "i1", "claimedAt": "2024-05-01T10:00:00.5+02:00", "removedAt": "2024-06-01T00:00:00Z",
  "removedWhy": "revoked", "deviceGone": true, "lastOpened": "2024-05-30", "secret": "x"})";

// Besides the visible members, this invite has keyId, keyHash, reusable and devices, which
// inviteView must drop.
const char* kInvite = R"({
  "id": "i1", "to": "Ann", "person": "p1", "app": "notes", "state": "claimed", "requestedBy": "owner",
  "created": "2024-05-01T09:00:00Z", "expires": "2024-05-08T09:00:00Z", "keyId": "k123",
  "keyHash": "ab12", "review": true, "reusable": true, "claimedBy": "nD1",
  "claimedAt": "2024-05-01T10:00:00Z", "devices": ["nD1"]})";

// user, addresses and the two route lists are the members deviceView must drop.
const char* kDevice = R"({
  "id": "d1", "nodeId": "nD9", "name": "phone.tail.ts.net", "hostname": "phone", "user": "bob@example.com",
  "tags": ["tag:zantrobel-guest-notes"], "authorized": true, "created": "2024-05-01T09:00:00Z",
  "os": "iOS", "addresses": ["100.64.0.9"], "advertisedRoutes": ["10.0.0.0/8"], "enabledRoutes": ["10.0.0.0/8"]})";

// Each case parses a stored record, applies its view and compares the compact encoding. Missing
// strings come back as "", and missing times as the zero time 0001-01-01T00:00:00Z. The one
// exception is a device's created, which becomes "". Empty optional members (removedAt null,
// removedWhy "", deviceGone false, lastOpened "", pageUrl "", screenshotBytes 0) are left out. A
// device's tags stay null when absent and [] when empty.
TEST(WireViews, RecordsKeepOnlyTheirVisibleMembers) {
  struct Case {
    const char* name;
    // The view under test, applied to the parsed record.
    base::Json (*view)(const base::Json&);
    std::string record;
    std::string want;  // compact, in the view's order
  } cases[] = {
      {"full guest", guestView, kGuest,
       R"({"deviceId":"nD1","person":"p1","name":"Ann","app":"notes","deviceName":"ann-phone","inviteId":"i1",)"
       R"("claimedAt":"2024-05-01T10:00:00.5+02:00","removedAt":"2024-06-01T00:00:00Z","removedWhy":"revoked",)"
       R"("deviceGone":true,"lastOpened":"2024-05-30"})"},
      {"active guest", guestView,
       R"({"lastOpened":"","deviceGone":false,"removedWhy":"","removedAt":null,"deviceId":"nD1"})",
       R"({"deviceId":"nD1","person":"","name":"","app":"","deviceName":"","inviteId":"",)"
       R"("claimedAt":"0001-01-01T00:00:00Z"})"},
      {"full invite", inviteView, kInvite,
       R"({"id":"i1","to":"Ann","person":"p1","app":"notes","state":"claimed","requestedBy":"owner",)"
       R"("created":"2024-05-01T09:00:00Z","expires":"2024-05-08T09:00:00Z","review":true,"claimedBy":"nD1",)"
       R"("claimedAt":"2024-05-01T10:00:00Z"})"},
      {"sent invite", inviteView,
       R"({"id":"i2","state":"sent","keyId":"k9","keyHash":"ff","reusable":false,"devices":[],"review":false,"claimedBy":""})",
       R"({"id":"i2","to":"","person":"","app":"","state":"sent","requestedBy":"",)"
       R"("created":"0001-01-01T00:00:00Z","expires":"0001-01-01T00:00:00Z"})"},
      {"tagged device", deviceView, kDevice,
       R"({"id":"d1","nodeId":"nD9","name":"phone.tail.ts.net","hostname":"phone","authorized":true,)"
       R"("created":"2024-05-01T09:00:00Z","os":"iOS","tags":["tag:zantrobel-guest-notes"]})"},
      {"device without a tag list", deviceView, R"({"id":"d2","user":"u"})",
       R"({"id":"d2","nodeId":"","name":"","hostname":"","authorized":false,"created":"","os":"","tags":null})"},
      {"full feedback", feedbackView,
       R"({"id":"f1","at":"2025-03-07T02:15:00Z","app":"notes","from":"Bob","role":"guest","userId":"guest:p1",)"
       R"("device":"bob-phone","pageUrl":"https://notes.x.ts.net/a","note":"hi","screenshot":"f1.png",)"
       R"("screenshotBytes":1234,"secret":"x"})",
       R"({"id":"f1","at":"2025-03-07T02:15:00Z","app":"notes","from":"Bob","role":"guest","userId":"guest:p1",)"
       R"("device":"bob-phone","pageUrl":"https://notes.x.ts.net/a","note":"hi","screenshot":"f1.png",)"
       R"("screenshotBytes":1234})"},
      {"feedback without a page or screenshot", feedbackView,
       R"({"id":"f2","note":"n","pageUrl":"","screenshot":"","screenshotBytes":0})",
       R"({"id":"f2","at":"0001-01-01T00:00:00Z","app":"","from":"","role":"","userId":"","device":"","note":"n"})"},
      {"device with an empty tag list", deviceView, R"({"id":"d3","tags":[]})",
       R"({"id":"d3","nodeId":"","name":"","hostname":"","authorized":false,"created":"","os":"","tags":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing encoded text also checks member order, which a Json equality alone would not.
    EXPECT_EQ(base::encodeCompact(c.view(parse(c.record))), c.want);
  }
}

// guests, invites and unclaimed always appear, even empty; the other members appear only when they
// are set.
TEST(WireViews, GuestList) {
  guestList empty;
  EXPECT_EQ(base::encodeCompact(empty.view()), R"({"guests":[],"invites":[],"unclaimed":[]})");

  guestList full;
  // A guest with only deviceId still goes through guestView and gets that view's defaults.
  full.Guests = {parse(kGuest), parse(R"({"deviceId":"nD2"})")};
  full.Invites = {parse(kInvite)};
  full.Unclaimed = {parse(kDevice)};
  // 250'000'000 nanoseconds shows as the fraction .25, with trailing zeros dropped.
  full.OpenedSince = base::Time::fromUnix(1714557600, 250'000'000);
  // The encoding below gives apps 2, guests 3, tailnet 7, so the members are set in that order.
  full.Tagged = taggedDevices{2, 3, 7};
  // One hour after OpenedSince, with the third argument as a zone offset in seconds. It is written
  // as 12:00 local time with +01:00.
  full.LastSync = base::Time::fromUnix(1714561200, 0, 3600);
  full.SyncError = "tailscale api: GET /api/v2/tailnet/-/devices: 401 Unauthorized";
  base::Json v = full.view();
  std::vector<std::string> keys;
  // Collects the member names in order, so the view's key order can be checked.
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"guests", "invites", "unclaimed", "openedSince", "taggedDevices",
                                            "lastSync", "syncError"}));
  EXPECT_EQ(v["guests"], base::Json::array({guestView(parse(kGuest)), guestView(parse(R"({"deviceId":"nD2"})"))}));
  EXPECT_EQ(v["invites"][0], inviteView(parse(kInvite)));
  // The list reuses inviteView, so the key hash stays out.
  EXPECT_FALSE(v["invites"][0].contains("keyHash"));
  EXPECT_FALSE(v["unclaimed"][0].contains("addresses"));
  EXPECT_EQ(v["openedSince"], "2024-05-01T10:00:00.25Z");
  EXPECT_EQ(base::encodeCompact(v["taggedDevices"]), R"({"apps":2,"guests":3,"tailnet":7})");
  EXPECT_EQ(v["lastSync"], "2024-05-01T12:00:00+01:00");

  // A first sync that found nothing still reports its counts.
  guestList synced;
  // Setting Tagged, even to all zeros, is what makes taggedDevices appear; counts of 0 don't hide
  // it.
  synced.Tagged = taggedDevices{};
  EXPECT_EQ(base::encodeCompact(synced.view()),
            R"({"guests":[],"invites":[],"unclaimed":[],"taggedDevices":{"apps":0,"guests":0,"tailnet":0}})");
}

TEST(WireViews, RevokeResult) {
  // An empty result still carries removed and deletedDevices as empty arrays; the other three
  // members are left out.
  revokeResult nothing;
  EXPECT_EQ(base::encodeCompact(nothing.view()), R"({"removed":[],"deletedDevices":[]})");

  revokeResult r;
  r.Removed = {parse(kGuest)};
  r.Deleted = {"d1"};
  r.Retagged = {"d2", "d3"};
  r.Canceled = {parse(kInvite)};
  // Errors are passed on as plain texts.
  r.Errors = {"couldn't retag d4: tailscale api: POST /api/v2/device/d4/tags: 500 Internal Server Error"};
  base::Json v = r.view();
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // The members come out in a fixed order, whatever order they were filled in.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"removed", "deletedDevices", "retaggedDevices", "canceledInvites", "errors"}));
  EXPECT_EQ(v["removed"][0], guestView(parse(kGuest)));
  EXPECT_EQ(v["deletedDevices"], base::Json::array({"d1"}));
  EXPECT_EQ(v["retaggedDevices"], base::Json::array({"d2", "d3"}));
  EXPECT_EQ(v["canceledInvites"][0], inviteView(parse(kInvite)));
  // Canceled invites go through inviteView, so keyId is dropped.
  EXPECT_FALSE(v["canceledInvites"][0].contains("keyId"));
  EXPECT_EQ(v["errors"].size(), 1u);
}

}  // namespace
}  // namespace connector
