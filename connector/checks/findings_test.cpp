/*
 * Table-driven tests pin the exact status, message, fix, actor and URL of each finding the
 * connector's diagnostic checks produce. They cover the missing-login-link, key-expiry and
 * certificate checks, the per-node checks built from a control reply, the sharing checks run
 * against an admin API served in this process, and the update finding. Certificate tests start a
 * fakeDaemon in a temporary directory and read its request log, which shows when a finding sends a
 * fresh certs request and when it uses only the reply it was given. The helpers nodeJSON,
 * replyWith and appOf build node statuses, replies and apps, and show renders findings as JSON
 * lines so whole lists compare as single strings.
 */
#include "connector/checks/findings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

#include "connector/core/config.hpp"
#include "connector/core/fake_daemon.hpp"
#include "connector/update/download.hpp"
#include "connector/update/updater.hpp"
#include "devnet/admin_api.hpp"
#include "devnet/admin_testing.hpp"
#include "devnet/tailnet_state.hpp"
#include "internal/base/testdir.hpp"
#include "internal/httpx/server.hpp"

namespace connector {
namespace {

using base::Json;

// Each case passes one node status object to noLinkCheck. Every expected finding is a node-login
// warn for app blog with actor person, so only the message and fix differ between cases.
TEST(NoLinkCheck, WhyNoLoginLinkCame) {
  // The paths only appear in the restart fix text, so they never need to exist on disk.
  const paths p{"/tmp/zt-x/config.json", "/tmp/zt-x/state"};
  const std::string networkFix =
      "Check this computer's network connection, and any VPN or firewall that may block Tailscale; the node keeps "
      "trying, and zantrobel status shows the link once it comes";
  const std::string lostLogin =
      "the node lost its login (removed from the tailnet, or its key expired), and gets a new login link only when "
      "the connector restarts";
  struct Case {
    const char* name;
    Json status;
    // When want is nullopt, noLinkCheck must return no finding at all.
    std::optional<std::pair<std::string, std::string>> want;  // message, fix
  };
  // The cases show the order of precedence. noLoginServer wins over restartForLogin, and any
  // loginError is added after a colon. restartForLogin alone gives the lost-login text. A plain
  // loginError gives the failed-login text, except when the status is shareable. A flag holding
  // the string yes counts as unset, so flags only take effect as JSON booleans.
  const std::vector<Case> cases = {
      {"login server unreachable",
       {{"slug", "blog"}, {"noLoginServer", true}},
       std::pair{std::string("the node has had no login link for over 30s: it can't reach Tailscale's login server"),
                 networkFix}},
      {"login server unreachable, with the error",
       {{"slug", "blog"}, {"noLoginServer", true}, {"restartForLogin", true}, {"loginError", "Post \"x\": timeout"}},
       std::pair{std::string("the node has had no login link for over 30s: it can't reach Tailscale's login server: "
                             "Post \"x\": timeout"),
                 networkFix}},
      {"lost login",
       {{"slug", "blog"}, {"restartForLogin", true}, {"loginError", "key expired"}},
       std::pair{lostLogin, restartLoginFix(p)}},
      {"failed login",
       {{"slug", "blog"}, {"loginError", "invalid key"}},
       std::pair{std::string("the node's last login failed: invalid key"),
                 std::string("Act on that error; the node keeps trying, and zantrobel status shows a login link once "
                             "one comes")}},
      {"a shareable app's failed login is left to its own finding",
       {{"slug", "blog"}, {"shareable", true}, {"loginError", "invalid key"}},
       std::nullopt},
      {"nothing wrong",
       {{"slug", "blog"}, {"state", "needs-login"}, {"loginURL", "https://login.example/a"}},
       std::nullopt},
      {"flags of the wrong type count as unset", {{"slug", "blog"}, {"noLoginServer", "yes"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = noLinkCheck(p, c.status);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference got and need a finding to
    // exist.
    ASSERT_TRUE(got) << c.name;
    // The constructor takes the id, the app slug and the status; the remaining fields are filled
    // in per case.
    Check want("node-login", "blog", checkStatus::warn);
    want.Message = c.want->first;
    want.Fix = c.want->second;
    want.Actor = "person";
    EXPECT_EQ(*got, want) << c.name;
  }
}

// restartLoginFix puts the config path and the state directory into the text verbatim, each right
// after its flag.
TEST(NoLinkCheck, RestartFixNamesThePaths) {
  EXPECT_EQ(restartLoginFix(paths{"/c/config.json", "/s"}),
            "The connector running for --config /c/config.json and --state /s isn't the installed one: whoever "
            "started it stops it and starts it again; an agent must not start one itself. Then zantrobel status "
            "shows the link");
}

TEST(KeyExpiryCheck, DayMonthYear) {
  // Noon UTC is the same day in every zone a test is likely to run in.
  struct Case {
    // The expiry is RFC 3339 text; base::parseRFC3339 must accept it, or the loop stops.
    const char* expiry;
    std::string name;
    std::string day;
    // machine is the name the fix should contain. An empty name shows as "-".
    std::string machine;
  };
  // The second case shows that fractional seconds parse, and that an empty node name becomes "-"
  // in the fix, while the day is still written as day number, short month name and year.
  const std::vector<Case> cases = {
      {"2025-03-05T12:00:00Z", "blog.tail1.ts.net", "5 Mar 2025", "blog.tail1.ts.net"},
      {"2031-12-25T12:00:00.5Z", "", "25 Dec 2031", "-"},
  };
  for (const auto& c : cases) {
    auto t = base::parseRFC3339(c.expiry);
    ASSERT_TRUE(t);
    Check want("key-expiry", "blog", checkStatus::warn);
    want.Message = "the node's key expires on " + c.day + ", and then it needs a browser sign-in";
    want.Fix = "In the Tailscale admin console, Machines, choose Disable key expiry for " + c.machine +
               ", or store an API credential (zantrobel auth set) and the connector does it";
    want.Actor = "person";
    // Key-expiry findings link the admin console's machines page through the shared
    // adminMachinesPage constant.
    want.URL = adminMachinesPage;
    EXPECT_EQ(keyExpiryCheck("blog", c.name, *t), want) << c.expiry;
  }
}

// The three states give three kinds of finding. failed gives a person's fail that points at the
// DNS page, with the error text appended. fetching gives an agent's warn with no URL. ready gives
// a plain ok that ignores the error argument.
TEST(CertificateCheck, ByState) {
  Check failed = certificateCheck("blog", "blog.ts.net", certState::failed, "HTTPS is off");
  EXPECT_EQ(failed.Status, checkStatus::fail);
  EXPECT_EQ(failed.Message, "can't get an HTTPS certificate: HTTPS is off");
  EXPECT_EQ(failed.Fix, "Turn on MagicDNS and HTTPS Certificates in the Tailscale admin console (DNS page)");
  EXPECT_EQ(failed.Actor, "person");
  EXPECT_EQ(failed.URL, adminDNSPage);

  Check fetching = certificateCheck("blog", "blog.ts.net", certState::fetching, "");
  EXPECT_EQ(fetching.Status, checkStatus::warn);
  EXPECT_EQ(fetching.Message,
            "the node is still getting its HTTPS certificate, and the phone can't open the app until it has one");
  EXPECT_EQ(fetching.Fix, "Wait a minute, then check again");
  EXPECT_EQ(fetching.Actor, "agent");
  EXPECT_EQ(fetching.URL, "");

  Check ready = certificateCheck("blog", "blog.ts.net", certState::ready, "ignored");
  EXPECT_EQ(ready.Status, checkStatus::ok);
  EXPECT_EQ(ready.Message, "HTTPS certificate for blog.ts.net is available");
  // Concatenating the three fields checks in one assertion that each of them is empty.
  EXPECT_EQ(ready.Fix + ready.Actor + ready.URL, "");
  // ID and App never depend on the state, so every state is checked for them with dummy arguments.
  for (certState state : {certState::failed, certState::fetching, certState::ready}) {
    Check c = certificateCheck("blog", "n", state, "e");
    EXPECT_EQ(c.ID, "certificate");
    EXPECT_EQ(c.App, "blog");
  }
}

// Builds a serving node named Blog whose dnsName is the slug plus ".tail.ts.net". The certificate
// and certificateError keys are added only when the argument is non-empty, so passing "" leaves
// the key absent rather than empty.
Json nodeJSON(const std::string& slug, const std::string& cert, const std::string& certErr = "") {
  Json j = {{"name", "Blog"}, {"slug", slug}, {"port", 3000}, {"state", "serving"}, {"dnsName", slug + ".tail.ts.net"}};
  if (!cert.empty()) j["certificate"] = cert;
  if (!certErr.empty()) j["certificateError"] = certErr;
  return j;
}

// Wraps the app statuses in a controlReply marked OK. Certs and Dev keep their default values
// unless a test sets them afterwards.
controlReply replyWith(std::vector<Json> apps) {
  controlReply r;
  r.OK = true;
  r.Apps = std::move(apps);
  return r;
}

// Each test gets a fresh temporary directory. It holds config.json and also serves as the state
// directory, and it is the same directory fakeDaemon is given, which is how certificateFinding
// reaches the fake.
class CertificateFinding : public ::testing::Test {
 protected:
  base::TestDir dir_;
  paths p() const { return paths{dir_ / "config.json", dir_.path()}; }
};

// The handler counts every request, and the test ends by requiring that count to be zero. That
// proves ready, fetching, unknown and absent certificate states, and missing statuses, are all
// decided from the reply alone.
TEST_F(CertificateFinding, ReadyFetchingOrNothingAsksNoMore) {
  size_t asked = 0;
  fakeDaemon d(dir_.path(), [&](const controlRequest&) -> std::optional<Json> {
    ++asked;
    return Json{{"ok", true}};
  });
  ASSERT_TRUE(d.ok());
  Json todo = nodeJSON("todo", "");
  todo["state"] = "needs-login";
  const controlReply reply =
      replyWith({nodeJSON("blog", "ready"), nodeJSON("wiki", "fetching"), todo, nodeJSON("next", "something new")});

  // A state this build doesn't know counts as ready.
  for (const std::string slug : {"blog", "next"}) {
    // Both blog ("ready") and next, whose state "something new" is unknown, must come out as ok,
    // with the node's dnsName in the message.
    auto ready = certificateFinding(p(), slug, reply);
    ASSERT_TRUE(ready) << slug;
    EXPECT_EQ(ready->Status, checkStatus::ok) << slug;
    EXPECT_EQ(ready->Message, "HTTPS certificate for " + slug + ".tail.ts.net is available");
  }

  auto fetching = certificateFinding(p(), "wiki", reply);
  ASSERT_TRUE(fetching);
  EXPECT_EQ(fetching->Status, checkStatus::warn);

  // Neither a node that is down and has no state, nor a slug missing from the reply, gives a
  // finding.
  EXPECT_FALSE(certificateFinding(p(), "todo", reply)) << "no certificate state, the node not up";
  EXPECT_FALSE(certificateFinding(p(), "gone", reply)) << "no status";
  EXPECT_EQ(asked, 0u);
}

// A failed state in the reply triggers exactly one certs request for the slug. The daemon's answer
// replaces the finding only when it is ok and contains the node. In every other case the original
// failure stands unchanged.
TEST_F(CertificateFinding, FailedAsksAgainWithTheSlug) {
  struct Case {
    const char* name;
    std::optional<Json> answer;  // none: the connection closes unanswered
    checkStatus wantStatus;
    std::string wantMessage;
  };
  // This is the finding built from the reply's own error, and it is what every fallback case must
  // keep.
  const std::string stillFailed = "can't get an HTTPS certificate: HTTPS is off";
  // The fresh answer can turn the finding into ok, or into a new failure with a different error. A
  // reply without blog, an ok:false answer even with a status attached, or silence all keep the
  // first failure.
  const std::vector<Case> cases = {
      {"the certificate came meanwhile",
       Json{{"ok", true}, {"apps", Json::array({nodeJSON("blog", "ready")})}, {"certs", {{"blog", ""}}}},
       checkStatus::ok, "HTTPS certificate for blog.tail.ts.net is available"},
      {"it failed again, for another reason",
       Json{{"ok", true}, {"apps", Json::array({nodeJSON("blog", "failed", "rate limited")})}}, checkStatus::fail,
       "can't get an HTTPS certificate: rate limited"},
      {"the fresh reply lacks the node", Json{{"ok", true}, {"apps", Json::array({nodeJSON("wiki", "ready")})}},
       checkStatus::fail, stillFailed},
      {"the daemon refuses, though with a status",
       Json{{"ok", false}, {"error", "busy"}, {"apps", Json::array({nodeJSON("blog", "ready")})}}, checkStatus::fail,
       stillFailed},
      {"no answer", std::nullopt, checkStatus::fail, stillFailed},
  };
  for (const auto& c : cases) {
    // A new daemon per case keeps requests() limited to this case. The handler captures c by
    // reference, which stays valid for the loop body.
    fakeDaemon d(dir_.path(), [&](const controlRequest&) { return c.answer; });
    ASSERT_TRUE(d.ok());
    // The reply passed in always says failed with "HTTPS is off", so any other result must come
    // from the daemon's answer.
    auto got = certificateFinding(p(), "blog", replyWith({nodeJSON("blog", "failed", "HTTPS is off")}));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Status, c.wantStatus) << c.name;
    EXPECT_EQ(got->Message, c.wantMessage) << c.name;
    auto reqs = d.requests();
    // Exactly one request in every case: no retry after a refusal or after no answer.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].Cmd, "certs") << c.name;
    EXPECT_EQ(reqs[0].as<certsRequest>()->Slug, "blog") << c.name;
  }
}

// A node that is up but has never listened on its HTTPS port (the tailnet refuses the listen
// without HTTPS certificates) has no certificate state: the daemon's check decides.
TEST_F(CertificateFinding, NoStateOnANodeThatIsUpAsksTheDaemon) {
  // want joins statusText and the message with a space, so one string comparison covers both. asks
  // says whether exactly one certs request is expected.
  struct Case {
    const char* name;
    std::string state;           // the node's state
    std::optional<Json> answer;  // none: the connection closes unanswered
    bool asks;
    std::string want;  // status and message, or "" for no finding
  };
  // Builds an ok daemon answer holding one node, by default without a certificate key, plus a
  // certs table. The table maps each slug to error text, where an empty string means the check got
  // a certificate.
  auto certs = [](Json table, Json node = nodeJSON("blog", "")) {
    return Json{{"ok", true}, {"apps", Json::array({node})}, {"certs", std::move(table)}};
  };
  // running and serving both count as up, and so does a node that shows fetching in the fresh
  // answer. That fetching state wins over the table's empty entry and gives a warn. A table
  // without the slug, or no answer, gives no finding. A needs-login node is never asked.
  const std::vector<Case> cases = {
      {"the check fails", "running", certs({{"blog", "HTTPS certificates are not enabled for this tailnet"}}), true,
       "fail can't get an HTTPS certificate: HTTPS certificates are not enabled for this tailnet"},
      {"serving, the check fails", "serving", certs({{"blog", "no certs"}}), true,
       "fail can't get an HTTPS certificate: no certs"},
      {"the check gets one", "running", certs({{"blog", ""}}), true,
       "ok HTTPS certificate for blog.tail.ts.net is available"},
      {"the node has a state by now", "running", certs({{"blog", ""}}, nodeJSON("blog", "fetching")), true,
       "warn the node is still getting its HTTPS certificate, and the phone can't open the app until it has one"},
      {"the check leaves the slug out", "running", certs(Json::object()), true, ""},
      {"no answer", "running", std::nullopt, true, ""},
      {"a node that isn't up isn't asked", "needs-login", certs({{"blog", "no certs"}}), false, ""},
  };
  for (const auto& c : cases) {
    fakeDaemon d(dir_.path(), [&](const controlRequest&) { return c.answer; });
    ASSERT_TRUE(d.ok());
    // The node in the reply has no certificate key, so the only path to a finding is the daemon's
    // certs answer.
    Json node = nodeJSON("blog", "");
    node["state"] = c.state;
    auto got = certificateFinding(p(), "blog", replyWith({node}));
    // An absent finding renders as "", which matches the cases that expect none.
    EXPECT_EQ(got ? std::string(statusText(got->Status)) + " " + got->Message : "", c.want) << c.name;
    // Failures taken from the certs table carry the same person actor and DNS page as a failed
    // state in the reply.
    if (got && got->Status == checkStatus::fail) {
      EXPECT_EQ(got->Actor, "person") << c.name;
      EXPECT_EQ(got->URL, adminDNSPage) << c.name;
    }
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), c.asks ? 1u : 0u) << c.name;
    if (c.asks) {
      EXPECT_EQ(reqs[0].Cmd, "certs") << c.name;
      EXPECT_EQ(reqs[0].as<certsRequest>()->Slug, "blog") << c.name;
    }
  }
}

// No fakeDaemon runs in this directory, so the certs request cannot be answered and the finding
// falls back to the reply's failure.
TEST_F(CertificateFinding, FailedWithoutADaemonKeepsTheFirstAnswer) {
  auto got = certificateFinding(p(), "blog", replyWith({nodeJSON("blog", "failed", "HTTPS is off")}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, checkStatus::fail);
  EXPECT_EQ(got->Message, "can't get an HTTPS certificate: HTTPS is off");
  EXPECT_EQ(got->URL, adminDNSPage);
}

// nodeStatus matches slugs exactly and case-sensitively, so "Blog" misses "blog". An empty slug
// matches no node.
TEST(NodeStatusOfReply, FindsTheSlugExactly) {
  const controlReply r = replyWith({nodeJSON("blog", "ready"), nodeJSON("wiki", "")});
  auto st = nodeStatus("wiki", r);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["slug"], "wiki");
  EXPECT_FALSE(nodeStatus("Blog", r));
  EXPECT_FALSE(nodeStatus("", r));
}

// The name is derived from the slug and the port is fixed at 3000; only Shareable varies between
// callers.
App appOf(std::string slug, bool shareable = false) {
  App a;
  a.Name = "App " + slug;
  a.Slug = std::move(slug);
  a.Port = 3000;
  a.Shareable = shareable;
  return a;
}

// Renders an absent finding as "none", so a missing finding and a present one can never compare
// equal.
std::string show(const std::optional<Check>& c) { return c ? c->toJSON().dump() : "none"; }

// Renders one JSON line per check in list order, so order differences also fail the comparison.
std::string show(const std::vector<Check>& checks) {
  std::string out;
  for (const auto& c : checks) out += c.toJSON().dump() + "\n";
  return out;
}

TEST(NodeChecks, ByState) {
  const paths p{"/c/config.json", "/s"};
  // The fixed moment every key-expiry case is measured against.
  const base::Time now = *base::parseRFC3339("2025-03-01T12:00:00Z");
  // Builds a finding for app blog; the fix, actor and URL default to empty.
  auto check = [](std::string id, checkStatus status, std::string message, std::string fix = "", std::string actor = "",
                  std::string url = "") {
    return Check(std::move(id), "blog", status, std::move(message), std::move(fix), std::move(actor), std::move(url));
  };
  // The same link is expected both inside the fix text and as the finding's URL.
  const std::string link = "https://login.example/a1";
  // The no-link finding from noLinkCheck, raised to fail. When noLoginServer is set, nodeChecks
  // reports this in place of the usual needs-login finding, even though a loginURL is present.
  Check noLink = *noLinkCheck(p, Json{{"slug", "blog"}, {"noLoginServer", true}});
  noLink.Status = checkStatus::fail;
  struct Case {
    const char* name;
    Json status;  // the node's status, slug "blog" added
    bool shareable;
    // want is the whole ordered list of findings: node-login first, then key-expiry when the
    // node's key expires within 30 days of now.
    std::vector<Check> want;
  };
  // A missing owner or url shows as "-". Members of the wrong JSON type count as absent. For key
  // expiry, an expiry one second short of 30 days ahead warns, exactly 30 days ahead does not, an
  // expiry already past still warns, and an unparsable one is ignored. The machine name passed to
  // keyExpiryCheck comes from dnsName, and is empty without it.
  const std::vector<Case> cases = {
      {"serving",
       {{"state", "serving"}, {"owner", "me@example.com"}, {"url", "https://blog.tail.ts.net/"}},
       false,
       {check("node-login", checkStatus::ok, "logged in as me@example.com, reachable at https://blog.tail.ts.net/")}},
      {"running, nothing known yet",
       {{"state", "running"}},
       false,
       {check("node-login", checkStatus::ok, "logged in as -, reachable at -")}},
      {"needs a login, with its link",
       {{"state", "needs-login"}, {"loginURL", link}},
       false,
       {check("node-login", checkStatus::fail, "the node needs a one-time login",
              "Open " + link + " and sign in with your Tailscale account", "person", link)}},
      {"needs a login, no link yet",
       {{"state", "needs-login"}},
       false,
       {check("node-login", checkStatus::fail, "the node needs a one-time login",
              "The node hasn't given a login link yet: run `zantrobel status` in a moment, which shows it, then open "
              "it and sign in with your Tailscale account",
              "person")}},
      {"a shareable app needs a login",
       {{"state", "needs-login"}, {"loginURL", link}},
       true,
       {check("node-login", checkStatus::fail, "the node needs to log in again as a shareable app node",
              "zantrobel publish --slug blog --shareable", "person", link)}},
      {"no login link: the no-link warning made a failure",
       {{"state", "needs-login"}, {"loginURL", link}, {"noLoginServer", true}},
       false,
       {noLink}},
      {"waits for approval",
       {{"state", "needs-approval"}},
       false,
       {check("node-login", checkStatus::fail, "the node waits for approval: your tailnet has device approval on",
              "Approve blog in the Tailscale admin console (Machines page)", "person",
              std::string(adminMachinesPage))}},
      {"stopped",
       {{"state", "stopped"}, {"backend", "Stopped"}},
       false,
       {check("node-login", checkStatus::warn, "the node is stopped (Stopped)")}},
      {"members of the wrong types read as empty",
       {{"state", "needs-login"}, {"loginURL", 7}, {"noLoginServer", "yes"}, {"keyExpiry", 12}},
       false,
       {check("node-login", checkStatus::fail, "the node needs a one-time login",
              "The node hasn't given a login link yet: run `zantrobel status` in a moment, which shows it, then open "
              "it and sign in with your Tailscale account",
              "person")}},
      {"a key that expired yesterday",
       {{"state", "serving"}, {"dnsName", "blog.tail.ts.net"}, {"keyExpiry", "2025-02-28T12:00:00Z"}},
       false,
       {check("node-login", checkStatus::ok, "logged in as -, reachable at -"),
        keyExpiryCheck("blog", "blog.tail.ts.net", *base::parseRFC3339("2025-02-28T12:00:00Z"))}},
      {"a key just inside the 30 days",
       {{"state", "serving"}, {"keyExpiry", "2025-03-31T11:59:59Z"}},
       false,
       {check("node-login", checkStatus::ok, "logged in as -, reachable at -"),
        keyExpiryCheck("blog", "", *base::parseRFC3339("2025-03-31T11:59:59Z"))}},
      {"a key 30 days off",
       {{"state", "serving"}, {"keyExpiry", "2025-03-31T12:00:00Z"}},
       false,
       {check("node-login", checkStatus::ok, "logged in as -, reachable at -")}},
      {"an unreadable expiry",
       {{"state", "serving"}, {"keyExpiry", "soon"}},
       false,
       {check("node-login", checkStatus::ok, "logged in as -, reachable at -")}},
  };
  // Each case adds slug blog, so nodeChecks finds the status for the app.
  for (const auto& c : cases) {
    Json st = c.status;
    st["slug"] = "blog";
    EXPECT_EQ(show(nodeChecks(replyWith({st}), p, appOf("blog", c.shareable), now)), show(c.want)) << c.name;
  }

  // No status for the slug: only "node".
  auto none = nodeChecks(replyWith({nodeJSON("wiki", "ready")}), p, appOf("blog"), now);
  // When the reply has no status for the app's slug, the result is a single agent fail with ID
  // node, and no login or certificate findings follow.
  EXPECT_EQ(
      show(none),
      show(std::vector<Check>{check("node", checkStatus::fail, "the connector has no node for this app",
                                    "Reload the connector: zantrobel publish --slug blog, or restart it", "agent")}));
}

// A certs table entry overrides the node's certificate field. Empty text is ok even when the field
// says failed, and non-empty text fails a running node. A fetching field still gives a warn,
// despite the table's error. A missing entry, or a node that isn't up, gives no certificate
// finding.
TEST(NodeChecks, CertificateFromTheCertsTable) {
  const paths p{"/c/config.json", "/s"};
  const base::Time now = *base::parseRFC3339("2025-03-01T12:00:00Z");
  struct Case {
    const char* name;
    std::string state, certificate;
    std::optional<std::string> certs;                         // the table's text for the slug; none: not in the table
    std::optional<std::pair<checkStatus, std::string>> want;  // status, message
  };
  const std::vector<Case> cases = {
      {"ready", "serving", "failed", "",
       std::pair{checkStatus::ok, "HTTPS certificate for blog.tail.ts.net is available"}},
      {"failed", "running", "ready", "HTTPS is off",
       std::pair{checkStatus::fail, "can't get an HTTPS certificate: HTTPS is off"}},
      {"still fetching", "serving", "fetching", "timed out",
       std::pair{checkStatus::warn,
                 "the node is still getting its HTTPS certificate, and the phone can't open the app until it has one"}},
      {"not in the table", "serving", "ready", std::nullopt, std::nullopt},
      {"a node that isn't up", "needs-login", "", "no node", std::nullopt},
  };
  for (const auto& c : cases) {
    controlReply r = replyWith(
        {{{"slug", "blog"}, {"state", c.state}, {"dnsName", "blog.tail.ts.net"}, {"certificate", c.certificate}}});
    if (c.certs) r.Certs["blog"] = *c.certs;
    // An entry for another slug must not leak into blog's findings.
    r.Certs["wiki"] = "";
    auto got = nodeChecks(r, p, appOf("blog"), now);
    // Points at the last certificate finding in the list, or stays null when there is none.
    const Check* cert = nullptr;
    for (const auto& f : got)
      if (f.ID == "certificate") cert = &f;
    if (!c.want) {
      EXPECT_EQ(cert, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(cert, nullptr) << c.name;
    // Comparing the pointer with the address of the last element proves the certificate finding
    // comes last.
    EXPECT_EQ(&got.back(), cert) << c.name << ": the certificate comes last";
    EXPECT_EQ(cert->Status, c.want->first) << c.name;
    EXPECT_EQ(cert->Message, c.want->second) << c.name;
  }
}

// The credential checks against loopctl's admin API, served in this process.
class SharingChecks : public ::testing::Test {
 protected:
  // Starts the served admin API under the temporary directory and creates an API token for the
  // owner. It then saves credentials that point at the served base URL, at the path sharingChecks
  // reads through credentialsPath, and records a config with one shareable app and two plain ones.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(net_.start(dir_ / "loopctl"));
    state_ = net_.state.get();
    admin_ = net_.admin.get();

    auto tok = state_->addAPIToken("amelie@example.com", "");
    ASSERT_TRUE(tok);
    token_ = *tok;
    // BaseURL points every API call the checks make at the in-process server instead of the public
    // service.
    creds_ = tsapi::Credentials{.Type = "token", .Token = tok->secret, .BaseURL = net_.baseURL()};
    ASSERT_TRUE(tsapi::SaveCredentials(credentialsPath(config()), creds_));
    cfg_.Owner = "amelie@example.com";
    cfg_.Apps = {appOf("blog", true), appOf("wiki"), appOf("todo")};
  }
  std::string config() const { return dir_ / "config.json"; }
  // Posts a fault rule straight to the admin handler. Asserting a 200 makes a rejected rule fail
  // the test instead of letting the case pass without its fault.
  void fault(const std::string& body) {
    devnet::Request req{.method = "POST", .path = "/loopctl/faults", .body = body};
    ASSERT_EQ(admin_->handle(req).status, 200);
  }
  // Returns the first sharing-credential finding, or null when the checks left it out.
  const Check* credential(const std::vector<Check>& checks) {
    for (const auto& c : checks)
      if (c.ID == "sharing-credential") return &c;
    return nullptr;
  }

  base::TestDir dir_{"doctor-sharing"};
  // state_ and admin_ below are non-owning pointers into net_, so they are valid only while net_
  // lives.
  devnet::ServedAdminAPI net_;
  devnet::TailnetState* state_ = nullptr;
  devnet::AdminAPI* admin_ = nullptr;
  devnet::APIToken token_;
  tsapi::Credentials creds_;
  Config cfg_;
};

TEST_F(SharingChecks, AWorkingCredentialAndTheNodes) {
  controlReply r = replyWith({
      {{"slug", "blog"},
       {"state", "serving"},
       {"tags", {"tag:zantrobel-app-blog"}},
       {"adminURL", "https://blog.tail.ts.net:8443/"}},
      {{"slug", "todo"}, {"state", "needs-login"}},
      {{"slug", "wiki"}, {"state", "running"}, {"tags", {"tag:zantrobel-app-wiki"}}},
  });
  auto got = sharingChecks(cfg_, config(), r);
  // The credential message names the key by its fingerprint, which starts with "sha256:".
  const std::string fp = creds_.Fingerprint();
  ASSERT_TRUE(fp.starts_with("sha256:"));
  EXPECT_EQ(show(got),
            "{\"id\":\"sharing-owner\",\"status\":\"ok\",\"message\":\"owner is amelie@example.com\"}\n"
            "{\"id\":\"sharing-credential\",\"status\":\"ok\",\"message\":\"Tailscale API credential works (token " +
                fp +
                ")\"}\n"
                "{\"id\":\"shareable-node\",\"app\":\"blog\",\"status\":\"ok\",\"message\":\"runs as a tagged app node "
                "(tag:zantrobel-app-blog)\"}\n"
                "{\"id\":\"admin-api\",\"app\":\"blog\",\"status\":\"ok\",\"message\":\"owner admin API at "
                "https://blog.tail.ts.net:8443/\"}\n"
                "{\"id\":\"admin-api\",\"app\":\"wiki\",\"status\":\"warn\",\"message\":\"the owner admin API isn't up "
                "on port 8443 yet\"}\n");
  // The secret token itself never appears in the message, only its fingerprint.
  EXPECT_EQ(got[1].Message.find(creds_.Token), std::string::npos);

  // A shareable app whose node lost its tag; its admin API is still judged.
  r.Apps[0]["tags"] = Json::array({"tag:zantrobel-app-blog-old", 3});
  got = sharingChecks(cfg_, config(), r);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2].Status, checkStatus::fail);
  EXPECT_EQ(got[2].Message,
            "the app is marked shareable but its node isn't tagged tag:zantrobel-app-blog, so guests can't reach it");
  EXPECT_EQ(got[2].Fix, "zantrobel publish --slug blog --shareable");
  EXPECT_EQ(got[2].Actor, "person");
  EXPECT_EQ(got[3].ID, "admin-api");

  // Without a reply only the owner and the credential; a development daemon skips the credential.
  EXPECT_EQ(sharingChecks(cfg_, config(), std::nullopt).size(), 2u);
  r.Dev = true;
  got = sharingChecks(cfg_, config(), r);
  EXPECT_EQ(credential(got), nullptr);
  EXPECT_EQ(got.size(), 4u);
}

// The arrange steps run one after another on the same fixture, and none of them is undone. So the
// revoked-token case still has the injected fault, but fails earlier, when listing devices. The
// permission case also runs before the file is deleted.
TEST_F(SharingChecks, CredentialsThatDontWork) {
  const std::string prefix = "the Tailscale API credential (token " + creds_.Fingerprint() + ") doesn't work: ";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;  // its start
  };
  const std::vector<Case> cases = {
      {"an injected fault",
       [&] { fault(R"({"path":"/api/v2/tailnet/-/acl","status":503,"body":{"message":"busy"}})"); },
       prefix + "reading the policy file failed (an OAuth client needs the policy_file scope): "},
      {"a revoked token", [&] { ASSERT_TRUE(state_->revokeKey(token_.id)); }, prefix + "listing devices failed: "},
      {"a group-readable file", [&] { ASSERT_EQ(::chmod(credentialsPath(config()).c_str(), 0640), 0); },
       credentialsPath(config())},
      {"no file", [&] { ASSERT_EQ(::unlink(credentialsPath(config()).c_str()), 0); },
       tsapi::ErrNoCredentials().message()},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto got = sharingChecks(cfg_, config(), std::nullopt);
    const Check* cred = credential(got);
    ASSERT_NE(cred, nullptr) << c.name;
    EXPECT_EQ(cred->Status, checkStatus::fail) << c.name;
    EXPECT_TRUE(cred->Message.starts_with(c.message)) << c.name << ": " << cred->Message;
    EXPECT_EQ(cred->Message.find(creds_.Token), std::string::npos) << c.name;
    EXPECT_EQ(cred->Actor, "person") << c.name;
    EXPECT_EQ(cred->URL, adminKeysPage) << c.name;
    // A message that starts with the fingerprint prefix means the credential loaded and then
    // failed at the API. Those fixes mention a new token, while file problems get the bare
    // command.
    const bool loaded = c.message.starts_with(prefix);
    EXPECT_EQ(cred->Fix,
              loaded ? "zantrobel auth set, with a new API access token if this one expired" : "zantrobel auth set")
        << c.name;
  }
}

// With no owner and no shareable app, sharingChecks returns nothing. Once one app is shareable,
// the first finding becomes a failing sharing-owner that asks a person to record one.
TEST(SharingChecksOwner, NothingToShareOrNoOwner) {
  base::TestDir d;
  Config cfg;
  cfg.Apps = {appOf("blog")};
  EXPECT_TRUE(sharingChecks(cfg, d / "config.json", std::nullopt).empty()) << "nothing shareable and no owner";

  cfg.Apps[0].Shareable = true;
  auto got = sharingChecks(cfg, d / "config.json", std::nullopt);
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "sharing-owner");
  EXPECT_EQ(got[0].Status, checkStatus::fail);
  EXPECT_EQ(got[0].Message, "shareable apps, but no owner is recorded, so nobody can use the admin API");
  EXPECT_EQ(got[0].Fix, "zantrobel setup-sharing --owner <your Tailscale login>");
  EXPECT_EQ(got[0].Actor, "person");
}

TEST(UpdateFinding, ThePersonsProblemsInOrder) {
  const base::Time now = *base::parseRFC3339("2026-12-17T12:00:00Z");
  // Moves back from now by whole 24-hour days.
  const auto daysAgo = [&](int n) { return now.add(-std::chrono::hours(24 * n)); };
  const std::string refused = "fetching the index: connection refused";
  const std::string noRun = "the downloaded 1.0.1 doesn't run here: exit status 1";
  const std::string link = std::string(checkFirstLink);
  // The serial in this fix text comes from base.Serial, 7, and is left out when the serial is 0.
  const std::string withSerial = "the verified steps in " + link + ", checking that the index's serial is at least 7";

  // A connector that updates itself, checked two hours ago, with 1.0.1 held and due Friday.
  updateView base;
  base.SelfUpdating = true;
  base.LastCheck = now.add(-std::chrono::hours(2));
  base.since = daysAgo(30);
  base.Latest = "1.0.1";
  base.Secure = "1.0.0";
  base.Serial = 7;
  base.Pending = "1.0.1";
  base.InstallAfter = *base::parseRFC3339("2026-12-18T02:45:00Z");
  base.InstallBy = *base::parseRFC3339("2026-12-19T02:45:00Z");
  // The expected messages reuse the text installs produces for base, so the test checks where that
  // clause appears without fixing how the install window is worded.
  const std::string installing = installs(base, now);
  ASSERT_TRUE(installing.starts_with("installs on its own at a quiet moment from ")) << installing;
  const base::Time failedAt = *base::parseRFC3339("2026-12-16T02:50:00Z");

  struct Case {
    const char* name;
    std::function<void(updateView&)> change;
    std::string version;
    bool running;
    std::optional<Check> want;  // App is always empty
  };
  // Update findings have ID update and an empty app; the fix and actor default to empty.
  auto update = [](checkStatus status, std::string message, std::string fix = "", std::string actor = "") {
    return std::optional<Check>(Check("update", "", status, std::move(message), std::move(fix), std::move(actor)));
  };
  const std::string unreachableFix =
      "If the check couldn't connect, check that this computer reaches " + std::string(releaseBase()) +
      ": its network connection, and any firewall or proxy, with the reason on the `updates: fetching` lines in " +
      defaultLogPath() + ". Otherwise, or once it does, install the latest release with " + withSerial;
  // Clears the pending release and zeroes both ends of the install window.
  auto nothingPending = [](updateView& v) {
    v.Pending.clear();
    v.InstallAfter = v.InstallBy = base::Time();
  };
  // A development version gives no finding at all, whatever the view holds. The next two cases
  // differ only in running: without a daemon, the clause saying how the pending release installs
  // is dropped.
  const std::vector<Case> cases = {
      {"a development build", [](updateView&) {}, "devel-4a87efde13d2", true, std::nullopt},
      {"1.0.1 pending", [](updateView&) {}, "1.0.0", true, update(checkStatus::ok, "1.0.1 is out, and " + installing)},
      {"1.0.1 pending, no daemon to install it", [](updateView&) {}, "1.0.0", false,
       update(checkStatus::ok, "1.0.1 is out")},
      {"no check worked for 8 days",
       [&](updateView& v) {
         // Eight days since the last working check is past the 7-day limit, so the finding warns,
         // and its message says 7 days, not 8.
         v.LastCheck = daysAgo(8);
         v.CheckError = refused;
         nothingPending(v);
       },
       "1.0.0", true,
       update(checkStatus::warn, "no update check has worked for 7 days: " + refused, unreachableFix, "person")},
      {"none for 6 days: the failed check is only noted",
       [&](updateView& v) {
         // Six days is still under the limit: the finding stays ok, with the check error appended.
         v.LastCheck = daysAgo(6);
         v.CheckError = refused;
         nothingPending(v);
       },
       "1.0.1", true,
       update(checkStatus::ok,
              "1.0.1 is up to date (checked " + when(daysAgo(6)) + "); the last check failed: " + refused)},
      {"no check ever worked, running for 8 days",
       [&](updateView& v) {
         // A zero LastCheck means no check has ever worked, so the time since startup is measured
         // instead. With Serial 0, the fix leaves out the serial clause.
         v.LastCheck = base::Time();
         v.since = daysAgo(8);
         v.Latest = v.Secure = "";
         v.Serial = 0;
         nothingPending(v);
       },
       "1.0.0", false,
       update(checkStatus::warn, "no update check has worked for 7 days",
              "If the check couldn't connect, check that this computer reaches " + std::string(releaseBase()) +
                  ": its network connection, and any firewall or proxy, with the reason on the `updates: fetching` "
                  "lines in " +
                  defaultLogPath() +
                  ". Otherwise, or once it does, install the latest release with the verified steps "
                  "in " +
                  link,
              "person")},
      {"no check ever worked, running for a day",
       [&](updateView& v) {
         // Only one day running with no working check stays ok, with nothing for the person to do.
         v.LastCheck = base::Time();
         v.since = daysAgo(1);
         v.Latest = v.Secure = "";
         nothingPending(v);
       },
       "1.0.0", true, update(checkStatus::ok, "no update check has worked yet")},
      {"below secure with updates off",
       [&](updateView& v) {
         // BelowSecure with updates off is a fail, and its fix is to turn updates back on. The
         // zeroed window leaves no install clause.
         v.Secure = "1.0.1";
         v.BelowSecure = true;
         v.Off = true;
         v.InstallAfter = v.InstallBy = base::Time();
       },
       "1.0.0", true,
       update(checkStatus::fail,
              "the connector, 1.0.0, has a security problem fixed in 1.0.1; updates are off, so the connector installs "
              "no release on its own",
              "Turn them back on with `zantrobel update on`", "person")},
      {"updates off for 8 days without a working check",
       [&](updateView& v) {
         // Updates off plus an 8-day-old working check: both problems go in one warning, and the
         // fix adds a verified manual install as the fallback.
         v.Off = true;
         v.LastCheck = daysAgo(8);
         v.CheckError = refused;
       },
       "1.0.0", true,
       update(checkStatus::warn,
              "updates are off, so the connector installs no release on its own, and no update check has worked for 7 "
              "days, so it can't learn of a new security problem: " +
                  refused,
              "Turn them back on with `zantrobel update on`. If its checks still fail, install the latest release "
              "with " +
                  withSerial,
              "person")},
      {"below secure with the fix pending",
       [&](updateView& v) {
         // Below secure with the fix pending and a daemon running still fails, but the fix says
         // nothing needs doing, because the install is already scheduled.
         v.Secure = "1.0.1";
         v.BelowSecure = true;
       },
       "1.0.0", true,
       update(checkStatus::fail, "the connector, 1.0.0, has a security problem fixed in 1.0.1",
              "Nothing to do: 1.0.1 " + installing)},
      {"below secure with the fix pending, no daemon, a failed check",
       [&](updateView& v) {
         // The same situation without a daemon has no fix at all, and the failed check is appended
         // to the message.
         v.Secure = "1.0.1";
         v.BelowSecure = true;
         v.CheckError = refused;
       },
       "1.0.0", false,
       update(checkStatus::fail,
              "the connector, 1.0.0, has a security problem fixed in 1.0.1; the last check failed: " + refused)},
      {"two failed installs",
       [&](updateView& v) {
         // Two failed installs in a row stay below the limit, so the pending release still reads
         // as ok.
         v.Failure = updateFailure{"1.0.1", failedAt, "exit status 1", 2};
       },
       "1.0.0", true, update(checkStatus::ok, "1.0.1 is out, and " + installing)},
      {"three failed installs",
       [&](updateView& v) {
         // At three failures the finding warns, naming the count and when the last attempt failed.
         // This takes precedence over the failed check, whose error is not mentioned.
         v.Failure = updateFailure{"1.0.1", failedAt, "exit status 1", 3};
         v.CheckError = refused;
       },
       "1.0.0", true,
       update(checkStatus::warn,
              "updating to 1.0.1 has failed 3 times in a row, last on " + when(failedAt) + ": exit status 1",
              "It tries again each night. Install 1.0.1 with " + withSerial +
                  "; your apps and node state are kept. If it then keeps stopping, install 1.0.0 again with the steps "
                  "for an older release in " +
                  std::string(installByHandLink),
              "person")},
      {"three failed installs of a release that doesn't run here",
       [&](updateView& v) {
         // With noRun as the failure reason, the message and fix point at the operating system
         // instead of a manual install.
         v.Failure = updateFailure{"1.0.1", failedAt, noRun, 3};
       },
       "1.0.0", true,
       update(checkStatus::warn,
              "1.0.1 doesn't run on this computer, so updating to it has failed 3 times in a row: " + noRun,
              "It most likely needs a newer version of the operating system. Once that's installed, the connector "
              "installs 1.0.1 on its own the next night",
              "person")},
      {"a daemon started by hand",
       [&](updateView& v) {
         // A daemon that isn't self-updating warns, and the fix tells the person to replace it
         // with the installed service.
         v.SelfUpdating = false;
         v.InstallAfter = v.InstallBy = base::Time();
       },
       "1.0.0", true,
       update(checkStatus::warn, "the running connector isn't the installed service, so it doesn't update itself",
              "Stop the connector started by hand, and start the installed one with `systemctl --user enable --now "
              "zantrobel`",
              "person")},
      {"needs its install script",
       [&](updateView& v) {
         // NeedsInstallScript is reported even with updates off, and its fix is a manual install
         // of the new release.
         v.Latest = v.Pending = "2.0.0";
         v.NeedsInstallScript = true;
         v.Off = true;
       },
       "1.0.0", true,
       update(checkStatus::warn,
              "2.0.0 needs its install script: an update replaces only the binary, and 1.0.0 is too old for that",
              "Install 2.0.0 with " + withSerial + "; your apps and node state are kept", "person")},
      {"a release newer than latest", nothingPending, "1.2.0", true,
       update(checkStatus::ok, "1.2.0 is newer than the latest release, 1.0.1, and stays until the next one (checked " +
                                   when(base.LastCheck) + ")")},
      {"latest higher with nothing pending", nothingPending, "1.0.0", true,
       update(checkStatus::ok, "1.0.0 is up to date (checked " + when(base.LastCheck) + ")")},
      {"latest itself", nothingPending, "1.0.1", true,
       update(checkStatus::ok, "1.0.1 is up to date (checked " + when(base.LastCheck) + ")")},
  };
  // Each case copies base, applies its change and compares the whole finding as JSON. The last
  // three cases show that with nothing pending, a version below Latest still reads as up to date,
  // and one above Latest is called newer than the latest release.
  for (const auto& c : cases) {
    updateView v = base;
    c.change(v);
    EXPECT_EQ(show(updateFinding(v, c.version, c.running, now)), show(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace connector
