#include "connector/checks/findings.hpp"

#include <gtest/gtest.h>

#include "connector/core/fake_daemon.hpp"
#include "internal/base/testdir.hpp"

namespace connector {
namespace {

using base::Json;

TEST(NoLinkCheck, WhyNoLoginLinkCame) {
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
    std::optional<std::pair<std::string, std::string>> want;  // message, fix
  };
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
      {"lost login", {{"slug", "blog"}, {"restartForLogin", true}, {"loginError", "key expired"}},
       std::pair{lostLogin, restartLoginFix(p)}},
      {"failed login", {{"slug", "blog"}, {"loginError", "invalid key"}},
       std::pair{std::string("the node's last login failed: invalid key"),
                 std::string("Act on that error; the node keeps trying, and zantrobel status shows a login link once "
                             "one comes")}},
      {"a shareable app's failed login is left to its own finding",
       {{"slug", "blog"}, {"shareable", true}, {"loginError", "invalid key"}}, std::nullopt},
      {"nothing wrong", {{"slug", "blog"}, {"state", "needs-login"}, {"loginURL", "https://login.example/a"}},
       std::nullopt},
      {"flags of the wrong type count as unset", {{"slug", "blog"}, {"noLoginServer", "yes"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = noLinkCheck(p, c.status);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    Check want;
    want.ID = "node-login";
    want.App = "blog";
    want.Status = "warn";
    want.Message = c.want->first;
    want.Fix = c.want->second;
    want.Actor = "person";
    EXPECT_EQ(*got, want) << c.name;
  }
}

TEST(NoLinkCheck, RestartFixNamesThePaths) {
  EXPECT_EQ(restartLoginFix(paths{"/c/config.json", "/s"}),
            "The connector running for --config /c/config.json and --state /s isn't the installed one: whoever "
            "started it stops it and starts it again; an agent must not start one itself. Then zantrobel status "
            "shows the link");
}

TEST(KeyExpiryCheck, DayMonthYear) {
  // Noon UTC is the same day in every zone a test is likely to run in.
  struct Case {
    const char* expiry;
    std::string name;
    std::string day;
    std::string machine;
  };
  const std::vector<Case> cases = {
      {"2025-03-05T12:00:00Z", "blog.tail1.ts.net", "5 Mar 2025", "blog.tail1.ts.net"},
      {"2031-12-25T12:00:00.5Z", "", "25 Dec 2031", "-"},
  };
  for (const auto& c : cases) {
    auto t = base::parseRFC3339(c.expiry);
    ASSERT_TRUE(t);
    Check want;
    want.ID = "key-expiry";
    want.App = "blog";
    want.Status = "warn";
    want.Message = "the node's key expires on " + c.day + ", and then it needs a browser sign-in";
    want.Fix = "In the Tailscale admin console, Machines, choose Disable key expiry for " + c.machine +
               ", or store an API credential (zantrobel auth set) and the connector does it";
    want.Actor = "person";
    want.URL = adminMachinesPage;
    EXPECT_EQ(keyExpiryCheck("blog", c.name, *t), want) << c.expiry;
  }
}

TEST(CertificateCheck, ByState) {
  Check failed = certificateCheck("blog", "blog.ts.net", "failed", "HTTPS is off");
  EXPECT_EQ(failed.Status, "fail");
  EXPECT_EQ(failed.Message, "can't get an HTTPS certificate: HTTPS is off");
  EXPECT_EQ(failed.Fix, "Turn on MagicDNS and HTTPS Certificates in the Tailscale admin console (DNS page)");
  EXPECT_EQ(failed.Actor, "person");
  EXPECT_EQ(failed.URL, adminDNSPage);

  Check fetching = certificateCheck("blog", "blog.ts.net", "fetching", "");
  EXPECT_EQ(fetching.Status, "warn");
  EXPECT_EQ(fetching.Message,
            "the node is still getting its HTTPS certificate, and the phone can't open the app until it has one");
  EXPECT_EQ(fetching.Fix, "Wait a minute, then check again");
  EXPECT_EQ(fetching.Actor, "agent");
  EXPECT_EQ(fetching.URL, "");

  for (const char* state : {"ready", "something new"}) {
    Check c = certificateCheck("blog", "blog.ts.net", state, "ignored");
    EXPECT_EQ(c.Status, "ok") << state;
    EXPECT_EQ(c.Message, "HTTPS certificate for blog.ts.net is available") << state;
    EXPECT_EQ(c.Fix + c.Actor + c.URL, "") << state;
  }
  for (const char* state : {"failed", "fetching", "ready"}) {
    Check c = certificateCheck("blog", "n", state, "e");
    EXPECT_EQ(c.ID, "certificate");
    EXPECT_EQ(c.App, "blog");
  }
}

Json nodeJSON(const std::string& slug, const std::string& cert, const std::string& certErr = "") {
  Json j = {{"name", "Blog"}, {"slug", slug}, {"port", 3000}, {"state", "serving"}, {"dnsName", slug + ".tail.ts.net"}};
  if (!cert.empty()) j["certificate"] = cert;
  if (!certErr.empty()) j["certificateError"] = certErr;
  return j;
}

controlReply replyWith(std::vector<Json> apps) {
  controlReply r;
  r.OK = true;
  r.Apps = std::move(apps);
  return r;
}

class CertificateFinding : public ::testing::Test {
 protected:
  base::TestDir dir_;
  paths p() const { return paths{dir_ / "config.json", dir_.path()}; }
};

TEST_F(CertificateFinding, ReadyFetchingOrNothingAsksNoMore) {
  size_t asked = 0;
  fakeDaemon d(dir_.path(), [&](const controlRequest&) -> std::optional<Json> {
    ++asked;
    return Json{{"ok", true}};
  });
  ASSERT_TRUE(d.ok());
  const controlReply reply =
      replyWith({nodeJSON("blog", "ready"), nodeJSON("wiki", "fetching"), nodeJSON("todo", "")});

  auto ready = certificateFinding(p(), "blog", reply);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Status, "ok");
  EXPECT_EQ(ready->Message, "HTTPS certificate for blog.tail.ts.net is available");

  auto fetching = certificateFinding(p(), "wiki", reply);
  ASSERT_TRUE(fetching);
  EXPECT_EQ(fetching->Status, "warn");

  EXPECT_FALSE(certificateFinding(p(), "todo", reply)) << "no certificate state";
  EXPECT_FALSE(certificateFinding(p(), "gone", reply)) << "no status";
  EXPECT_EQ(asked, 0u);
}

TEST_F(CertificateFinding, FailedAsksAgainWithTheSlug) {
  struct Case {
    const char* name;
    std::optional<Json> answer;  // none: the connection closes unanswered
    std::string wantStatus;
    std::string wantMessage;
  };
  const std::string stillFailed = "can't get an HTTPS certificate: HTTPS is off";
  const std::vector<Case> cases = {
      {"the certificate came meanwhile",
       Json{{"ok", true}, {"apps", Json::array({nodeJSON("blog", "ready")})}, {"certs", {{"blog", ""}}}}, "ok",
       "HTTPS certificate for blog.tail.ts.net is available"},
      {"it failed again, for another reason",
       Json{{"ok", true}, {"apps", Json::array({nodeJSON("blog", "failed", "rate limited")})}}, "fail",
       "can't get an HTTPS certificate: rate limited"},
      {"the fresh reply lacks the node", Json{{"ok", true}, {"apps", Json::array({nodeJSON("wiki", "ready")})}},
       "fail", stillFailed},
      {"the daemon refuses, though with a status",
       Json{{"ok", false}, {"error", "busy"}, {"apps", Json::array({nodeJSON("blog", "ready")})}}, "fail", stillFailed},
      {"no answer", std::nullopt, "fail", stillFailed},
  };
  for (const auto& c : cases) {
    fakeDaemon d(dir_.path(), [&](const controlRequest&) { return c.answer; });
    ASSERT_TRUE(d.ok());
    auto got = certificateFinding(p(), "blog", replyWith({nodeJSON("blog", "failed", "HTTPS is off")}));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Status, c.wantStatus) << c.name;
    EXPECT_EQ(got->Message, c.wantMessage) << c.name;
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].Cmd, "certs") << c.name;
    EXPECT_EQ(reqs[0].Slug, "blog") << c.name;
  }
}

TEST_F(CertificateFinding, FailedWithoutADaemonKeepsTheFirstAnswer) {
  auto got = certificateFinding(p(), "blog", replyWith({nodeJSON("blog", "failed", "HTTPS is off")}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "fail");
  EXPECT_EQ(got->Message, "can't get an HTTPS certificate: HTTPS is off");
  EXPECT_EQ(got->URL, adminDNSPage);
}

TEST(NodeStatusOfReply, FindsTheSlugExactly) {
  const controlReply r = replyWith({nodeJSON("blog", "ready"), nodeJSON("wiki", "")});
  auto st = nodeStatus("wiki", r);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["slug"], "wiki");
  EXPECT_FALSE(nodeStatus("Blog", r));
  EXPECT_FALSE(nodeStatus("", r));
}

}  // namespace
}  // namespace connector
