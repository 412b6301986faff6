/*
 * Exercises the identity helpers through tables of cases: roles from tags, guest records and the
 * owner's login; the caller's names for apps and logs; stripping reserved headers and setting
 * identity headers; RFC 2047 encoding and word splitting; Host matching; the site test from fetch
 * metadata or Origin; and log paths. The three builders make fixtures that agree by default:
 * tagged() and guestRecord() share the device ID "nGUEST", and the record's app is "notes", the
 * slug every decideRole call uses. A case changes one of those defaults to reach the branch it
 * names.
 */
#include "connector/serving/identity.hpp"

#include <gtest/gtest.h>

namespace connector {
namespace {

// An untagged user whose display name has a non-ASCII letter, so identity headers built from it
// come out as encoded words while the login stays plain.
Identity owner() {
  Identity id;
  id.Login = "amelie@example.com";
  id.Name = "Amélie";
  id.DeviceID = "nPHONE";
  id.DeviceName = "amelies-phone";
  return id;
}

// The default device ID equals guestRecord()'s, so pairing the two defaults with the guest tag
// makes a guest; passing another ID gives a device the record doesn't match.
Identity tagged(std::vector<std::string> tags, std::string deviceID = "nGUEST") {
  Identity id;
  id.Tagged = true;
  id.Tags = std::move(tags);
  id.DeviceID = std::move(deviceID);
  id.DeviceName = "guest-phone";
  return id;
}

// RemovedAt is left unset here; the "removed record" case sets it and expects the device to fall
// back to unclaimed.
Guest guestRecord(std::string deviceID = "nGUEST") {
  Guest g;
  g.DeviceID = std::move(deviceID);
  g.Person = "p1";
  g.Name = "Bo";
  g.App = "notes";
  return g;
}

// The owner's login is compared ignoring ASCII case, while tags are matched exactly, so
// "tag:zantrobel-guest-Notes" and the "notes2" tag both give none. Only a tagged device with the
// guest tag can be guest or unclaimed, whatever the owner login.
TEST(DecideRole, FollowsTagsRecordsAndTheOwnersLogin) {
  Guest removed = guestRecord();
  removed.RemovedAt = base::Time::fromUnix(1'700'000'000);
  struct Case {
    const char* name;
    std::string ownerLogin;
    std::optional<Guest> guest;
    Identity id;
    Role role;
  } cases[] = {
      {"owner", "amelie@example.com", std::nullopt, owner(), Role::owner},
      {"owner in other letter case", "Amelie@Example.COM", std::nullopt, owner(), Role::owner},
      {"no owner known", "", std::nullopt, owner(), Role::none},
      {"another user", "someone@example.com", std::nullopt, owner(), Role::none},
      {"guest", "amelie@example.com", guestRecord(), tagged({"tag:other", "tag:zantrobel-guest-notes"}), Role::guest},
      {"guest tag without a record", "", std::nullopt, tagged({"tag:zantrobel-guest-notes"}), Role::unclaimed},
      {"removed record", "", removed, tagged({"tag:zantrobel-guest-notes"}), Role::unclaimed},
      {"record of another device", "", guestRecord("nOTHER"), tagged({"tag:zantrobel-guest-notes"}), Role::unclaimed},
      {"device without an ID", "", guestRecord(""), tagged({"tag:zantrobel-guest-notes"}, ""), Role::unclaimed},
      {"another app's guest", "", guestRecord(), tagged({"tag:zantrobel-guest-notes2"}), Role::none},
      {"guest tag in other letter case", "", guestRecord(), tagged({"tag:zantrobel-guest-Notes"}), Role::none},
      {"another app's node", "", std::nullopt, tagged({"tag:zantrobel-app-notes"}), Role::none},
  };
  // Each failure names its case, since the table shares one assertion.
  for (const auto& c : cases) EXPECT_EQ(decideRole(c.ownerLogin, c.guest, "notes", c.id), c.role) << c.name;
}

TEST(Caller, NamesForAppsAndLogs) {
  caller o;
  // Assigning through the base reference copies only the Identity part, leaving Role none and
  // Guest empty.
  static_cast<Identity&>(o) = owner();
  o.Role = Role::owner;
  EXPECT_EQ(o.displayName(), "Amélie");
  EXPECT_EQ(o.userID(), "amelie@example.com");
  // An untagged caller is logged by login, not by display name.
  EXPECT_EQ(o.logName(), "amelie@example.com");
  o.Name.clear();
  EXPECT_EQ(o.displayName(), "amelie@example.com");

  caller g;
  static_cast<Identity&>(g) = tagged({"tag:zantrobel-guest-notes"});
  // A tagged caller without a guest record is logged by its device name alone.
  EXPECT_EQ(g.logName(), "guest-phone");
  g.Role = Role::guest;
  g.Guest = guestRecord();
  EXPECT_EQ(g.displayName(), "Bo");
  EXPECT_EQ(g.userID(), "guest:p1");
  EXPECT_EQ(g.logName(), "Bo (guest-phone)");
  g.DeviceName = "evil\nphone" + std::string(100, 'x');
  // The name is 110 bytes with a line break; the expected output shows the break turned into a
  // space and the text cut to 80 characters ("evil phone" is 10, plus 70 x), then "..." added.
  EXPECT_EQ(g.logName(), "Bo (evil phone" + std::string(70, 'x') + "...)");
}

TEST(IsReservedHeader, EverySpellingOfTheReservedNames) {
  // Names are lowercased and "_" read as "-" before matching, so every spelling here is caught.
  for (const char* name : {"Tailscale-User-Login", "tailscale-user-name", "TAILSCALE-ANYTHING", "Zantrobel-Role",
                           "zantrobel_role", "X-Zantrobel-User", "x_zantrobel_user", "X-Forwarded-For",
                           "x-forwarded-host", "X_FORWARDED_PROTO", "Forwarded", "X-Real-IP", "x_real_ip"})
    EXPECT_TRUE(isReservedHeader(name)) << name;
  // Prefixes include their trailing hyphen, so a bare "Tailscale" or "X-Forwarded" passes;
  // "forwarded" and "x-real-ip" match only as whole names, so longer names pass.
  for (const char* name : {"Tailscale", "Zantrobel", "X-Forwarded", "Forwarded-For", "X-Real-IP-Extra", "Cookie",
                           "X-Request-Id", "Authorization"})
    EXPECT_FALSE(isReservedHeader(name)) << name;
}

// The same reserved name is added in several spellings and cases to check that each copy goes.
TEST(ApplyIdentity, RemovesClaimsAndSetsTheCallersHeaders) {
  httpx::Header h;
  h.add("Cookie", "a=1");
  h.add("zantrobel-role", "owner");
  h.add("Zantrobel_Role", "owner");
  h.add("ZANTROBEL-ROLE", "owner");
  h.add("X-Zantrobel-User", "boss");
  h.add("Tailscale-User-Login", "boss@example.com");
  h.add("tailscale-user-login", "boss2@example.com");
  h.add("X-Real-IP", "10.0.0.1");
  h.add("Forwarded", "for=10.0.0.1");
  h.add("x-forwarded-for", "10.0.0.1");
  h.add("Accept", "*/*");

  // An owner identity with Role left at none: its reserved headers are still removed, but nothing
  // is added.
  caller nobody;
  static_cast<Identity&>(nobody) = owner();
  // A copy, so the original header set can be reused for the owner.
  httpx::Header none = h;
  applyIdentity(none, nobody);
  // Unreserved headers survive in their original order.
  std::vector<std::pair<std::string, std::string>> kept = {{"Cookie", "a=1"}, {"Accept", "*/*"}};
  EXPECT_EQ(none.fields(), kept);

  caller o = nobody;
  o.Role = Role::owner;
  applyIdentity(h, o);
  // New headers follow the kept ones in the order applyIdentity sets them; "é" is the UTF-8 bytes
  // C3 A9, hence "Am=C3=A9lie", while the ASCII login is sent as is.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Cookie", "a=1"},
      {"Accept", "*/*"},
      {"Tailscale-User-Login", "amelie@example.com"},
      {"Tailscale-User-Name", "=?utf-8?q?Am=C3=A9lie?="},
      {"Zantrobel-User", "=?utf-8?q?Am=C3=A9lie?="},
      {"Zantrobel-User-Id", "amelie@example.com"},
      {"Zantrobel-Role", "owner"},
  };
  EXPECT_EQ(h.fields(), want);

  // Without a display name the login stands in for it, and the name is still sent, empty.
  o.Name.clear();
  httpx::Header h2;
  applyIdentity(h2, o);
  EXPECT_EQ(h2.get("Zantrobel-User"), "amelie@example.com");
  EXPECT_TRUE(h2.has("Tailscale-User-Name"));
  EXPECT_EQ(h2.get("Tailscale-User-Name"), "");

  caller g;
  static_cast<Identity&>(g) = tagged({"tag:zantrobel-guest-notes"});
  g.Role = Role::guest;
  g.Guest = guestRecord();
  g.Guest->Name = "Zoë";
  // A guest gets no Tailscale-* headers, and the one the client sent is removed.
  httpx::Header h3;
  h3.add("Tailscale-User-Login", "boss@example.com");
  applyIdentity(h3, g);
  std::vector<std::pair<std::string, std::string>> guestWant = {
      {"Zantrobel-User", "=?utf-8?q?Zo=C3=AB?="},
      {"Zantrobel-User-Id", "guest:p1"},
      {"Zantrobel-Role", "guest"},
  };
  EXPECT_EQ(h3.fields(), guestWant);

  // A guest role without its record, or an unclaimed device, is told nothing.
  g.Guest.reset();
  httpx::Header h4;
  h4.add("Zantrobel-Role", "guest");
  // Role guest without a record matches neither branch, so the client's reserved header is removed
  // and nothing replaces it.
  applyIdentity(h4, g);
  EXPECT_TRUE(h4.fields().empty());
}

// Plain printable values stay unchanged even with "_", "=" or "?"; once encoding is needed, a
// space becomes "_" and "_", "=", "?", a tab or a line break become hex escapes. A byte that
// starts no valid character, like 0xFF, is escaped on its own.
TEST(EncodeHeaderValue, AsGoMimeQEncodingDoes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Plain Name", "Plain Name"},
      {"tab\tonly", "tab\tonly"},
      {"Amélie", "=?utf-8?q?Am=C3=A9lie?="},
      {"a b_c=d?e", "a b_c=d?e"},  // printable: unchanged
      {"é a_b=c?d", "=?utf-8?q?=C3=A9_a=5Fb=3Dc=3Fd?="},
      {"é\tx", "=?utf-8?q?=C3=A9=09x?="},
      {"line\nbreak", "=?utf-8?q?line=0Abreak?="},
      {"bad \xff byte", "=?utf-8?q?bad_=FF_byte?="},
      {"日本", "=?utf-8?q?=E6=97=A5=E6=9C=AC?="},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeHeaderValue(c.in), c.want) << c.in;
}

TEST(EncodeHeaderValue, LongValuesSplitIntoWordsOfAtMost75) {
  // 62 ASCII letters and then "é" (6 encoded characters): the "é" doesn't fit in the first
  // word's 63 and starts the next one whole.
  std::string in = std::string(62, 'a') + "é" + "b";
  // With 63 content characters per word, 62 letters plus the 6 of "=C3=A9" would be 68, so "é"
  // opens a new word and "b" follows it.
  EXPECT_EQ(encodeHeaderValue(in), "=?utf-8?q?" + std::string(62, 'a') + "?= =?utf-8?q?=C3=A9b?=");

  std::string many;
  // Each "ü" encodes to 6 characters: ten make 60, an eleventh would reach 66 and go past 63, so
  // each word holds exactly ten and is 10 + 60 + 2 = 72 characters long.
  for (int i = 0; i < 40; ++i) many += "ü";
  std::string out = encodeHeaderValue(many);
  // Ten "ü" (60 characters) fill a word; 40 make four words.
  std::string word = "=?utf-8?q?";
  for (int i = 0; i < 10; ++i) word += "=C3=BC";
  word += "?=";
  EXPECT_EQ(out, word + " " + word + " " + word + " " + word);
  // Splitting on spaces finds the words, since spaces inside encoded content are written as "_".
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find(' ', at);
    if (end == std::string::npos) end = out.size();
    EXPECT_LE(end - at, 75u);
    at = end + 1;
  }
}

// A port part that isn't a valid port leaves the whole header as the host, which can't equal a
// plain name. "4294967739" is 2^32 + 443; the check against 65535 runs after each digit, so it
// rejects the value before it can wrap. In ":443:1" the last colon is taken, and the host left
// over still has a colon. "[fd7a:115c:a1e0::7]" holds a real IPv6 literal, but that address is
// still not the name.
TEST(SameHost, TheNodesNameInAnyFormItMayTake) {
  struct Case {
    std::string host;
    bool want;
    const char* why;
  } cases[] = {
      {"notes.example.ts.net", true, "the name itself"},
      {"Notes.Example.TS.net", true, "ASCII letter case is ignored"},
      {"notes.example.ts.net.", true, "one trailing dot"},
      {"notes.example.ts.net..", false, "only one trailing dot goes"},
      {"notes.example.ts.net.evil", false, "a longer name"},
      {"other.example.ts.net", false, "another name"},
      {"", false, "no Host"},
      // Which port doesn't matter: the stand-in serves 443 on 10443 where it may not bind 443.
      {"notes.example.ts.net:443", true, "the default port"},
      {"notes.example.ts.net:10443", true, "the stand-in's port for 443"},
      {"notes.example.ts.net:8443", true, "the admin port"},
      {"NOTES.example.ts.net.:10443", true, "case and trailing dot with a port"},
      {"notes.example.ts.net:0443", true, "leading zeros, as a URL's port may have"},
      {"notes.example.ts.net:1", true, "the lowest port"},
      {"notes.example.ts.net:65535", true, "the highest port"},
      // A port part that is no port leaves the whole header as the host, which no name matches.
      {"notes.example.ts.net:", false, "an empty port"},
      {"notes.example.ts.net:0", false, "port 0"},
      {"notes.example.ts.net:65536", false, "beyond 65535"},
      {"notes.example.ts.net:99999", false, "beyond 65535"},
      {"notes.example.ts.net:4294967739", false, "443 once it wraps at 32 bits"},
      {"notes.example.ts.net:443x", false, "a letter after the digits"},
      {"notes.example.ts.net:10443x", false, "a letter after the digits"},
      {"notes.example.ts.net:abc", false, "no digits"},
      {"notes.example.ts.net:+443", false, "a sign"},
      {"notes.example.ts.net:-443", false, "a sign"},
      {"notes.example.ts.net: 443", false, "a space"},
      {"notes.example.ts.net:443:1", false, "two ports"},
      // Brackets hold IPv6 literals, never a name: the app would get them in Host and
      // X-Forwarded-Host.
      {"[notes.example.ts.net]:443", false, "a name in brackets"},
      {"[notes.example.ts.net]", false, "a name in brackets without a port"},
      {"[notes.example.ts.net.]:443", false, "a name in brackets"},
      {"[fd7a:115c:a1e0::7]:443", false, "the node's IPv6 address"},
      {"[fd7a:115c:a1e0::7]", false, "the node's IPv6 address without a port"},
      {"fd7a:115c:a1e0::7", false, "an IPv6 address without brackets"},
      {"[::1]:10443", false, "loopback IPv6"},
      {"100.64.0.7", false, "the node's IPv4 address"},
      {"100.64.0.7:443", false, "the node's IPv4 address with a port"},
  };
  for (const auto& c : cases) EXPECT_EQ(sameHost(c.host, "notes.example.ts.net"), c.want) << c.host << ": " << c.why;
  // An empty DNS name returns false before any parsing, so even an empty Host doesn't match it.
  EXPECT_FALSE(sameHost("", "")) << "a node without a name";
  EXPECT_FALSE(sameHost("notes", "")) << "a node without a name";
  EXPECT_FALSE(sameHost(":443", "")) << "a node without a name";
}

TEST(FromThisSite, BrowserFetchMetadataAndOrigin) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  } cases[] = {
      {"no headers at all", "POST", {}, true},
      {"same origin", "POST", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"typed address", "GET", {{"Sec-Fetch-Site", "none"}}, true},
      {"same-site fetch", "GET", {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "cors"}}, false},
      {"same-site navigation",
       "GET",
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       true},
      {"cross-site navigation",
       "HEAD",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       true},
      {"cross-site form post",
       "POST",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       false},
      {"cross-site frame",
       "GET",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}},
       false},
      {"values compared exactly", "GET", {{"Sec-Fetch-Site", "Same-Origin"}}, false},
      {"empty fetch site, own origin",
       "POST",
       {{"Sec-Fetch-Site", ""}, {"Origin", "https://notes.example.ts.net"}},
       true},
      {"origin in upper case", "POST", {{"Origin", "HTTPS://NOTES.EXAMPLE.TS.NET"}}, true},
      {"empty origin", "POST", {{"Origin", ""}}, true},
      {"other origin", "POST", {{"Origin", "https://evil.example"}}, false},
      {"plain http origin", "POST", {{"Origin", "http://notes.example.ts.net"}}, false},
      {"origin with a port", "POST", {{"Origin", "https://notes.example.ts.net:443"}}, false},
      {"null origin", "POST", {{"Origin", "null"}}, false},
      // A browser sends each once: a second copy is judged as cross-site, whichever comes first.
      {"empty origin, then another", "POST", {{"Origin", ""}, {"Origin", "https://evil.example"}}, false},
      {"own origin twice",
       "POST",
       {{"Origin", "https://notes.example.ts.net"}, {"origin", "https://notes.example.ts.net"}},
       false},
      {"fetch site twice", "GET", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"empty fetch site twice", "GET", {{"Sec-Fetch-Site", ""}, {"sec-fetch-site", ""}}, false},
      {"fetch site, origin twice",
       "GET",
       {{"Sec-Fetch-Site", "same-origin"},
        {"Origin", "https://notes.example.ts.net"},
        {"Origin", "https://evil.example"}},
       false},
  };
  for (const auto& c : cases) {
    // A fresh request per case, with headers added in the listed order so duplicates keep theirs.
    httpx::Request r;
    r.method = c.method;
    for (const auto& [k, v] : c.headers) r.header.add(k, v);
    EXPECT_EQ(fromThisSite(r, "notes.example.ts.net"), c.want) << c.name;
  }
}

TEST(LogPath, StripsControlsAndCutsOnACharacterBoundary) {
  EXPECT_EQ(logPath("/a b"), "/a b");
  // The carriage return, line feed, tab, DEL and the two-byte NEL are all dropped, not replaced.
  EXPECT_EQ(logPath("/x\r\nfake line\t\x7f\xc2\x85y"), "/xfake liney");  // C0, DEL and C1 (NEL)
  // An invalid byte becomes U+FFFD, three bytes.
  EXPECT_EQ(logPath("/\xff"), "/\xef\xbf\xbd");
  // The right-to-left override and the zero-width space are removed, so the log shows the bytes in
  // their real order.
  EXPECT_EQ(logPath("/gp\xe2\x80\xae"
                    "fdp.exe\xe2\x80\x8b"),
            "/gpfdp.exe");  // a path that would read backwards

  // 200 bytes is exactly maxLogPath, kept whole; one byte more is cut back to 200 with "..."
  // added.
  std::string exact = "/" + std::string(199, 'a');
  EXPECT_EQ(logPath(exact), exact);
  EXPECT_EQ(logPath(exact + "b"), exact + "...");
  // "é" takes bytes 200 and 201: the cut moves back before it.
  std::string split = "/" + std::string(198, 'a') + "é" + "zz";
  // The cut starts at index 200, a continuation byte of "é", steps back to its lead byte at 199
  // and keeps 199 bytes.
  EXPECT_EQ(logPath(split), "/" + std::string(198, 'a') + "...");
  // Controls are removed before measuring.
  EXPECT_EQ(logPath(exact + "\n"), exact);
}

}  // namespace
}  // namespace connector
