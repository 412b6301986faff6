/*
 * Exercises the app checks against a live test server (TestApp), a fake control daemon and a
 * stubbed port probe, and pins down which findings appear and in what order. checkApp emits
 * port-listening, then bind-address and upstream, then the page checks that need a good answer to
 * GET /, and finally the exposure checks (served-files, cors, debug-mode). checkPublished wraps
 * this for a configured app: it asks the daemon for status once, takes the host and owner from
 * that reply, and adds daemon, tailnet-name, port-in-use, port-choice and certificate findings
 * around it. The Published fixture writes the configuration and optional run command, and hands
 * checkPublished fixed listeners.
 */
#include "connector/checks/checkapp.hpp"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "connector/checks/check_testing.hpp"
#include "connector/core/fake_daemon.hpp"
#include "internal/base/testdir.hpp"

namespace connector {
namespace {

// Flattens findings to "id:status" strings, so one vector comparison checks both the order and
// every status.
std::vector<std::string> ids(const std::vector<Check>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.ID + ":" + std::string(statusText(c.Status)));
  return out;
}

TEST(CheckApp, AnAppThatAnswers) {
  // The page has a viewport meta tag, safe-area padding and a manifest link; the manifest gives a
  // theme colour but no icons, and the expected list has icon:warn.
  TestApp t(routeTable({{"/",
                         {200, "text/html",
                          "<meta name=viewport content='width=device-width, viewport-fit=cover'>"
                          "<style>body{padding-bottom:env(safe-area-inset-bottom)}</style>"
                          "<link rel=manifest href=/m.json>"}},
                        {"/m.json", {200, "application/json", R"({"theme_color": "#112233"})"}}}));
  auto got = checkApp(kName, t.app("amelie@example.com"), quickClient());
  EXPECT_EQ(ids(got), (std::vector<std::string>{"port-listening:ok", "bind-address:ok", "upstream:ok", "viewport:ok",
                                                "safe-area:ok", "local-urls:ok", "manifest:ok", "icon:warn",
                                                "theme-color:ok", "served-files:ok", "cors:ok", "debug-mode:ok"}));
  // Each finding is tagged with the app's slug, not with the name passed in.
  for (const auto& c : got) EXPECT_EQ(c.App, "notes") << c.ID;
}

TEST(CheckApp, AFailingUpstreamSkipsThePageButNotTheExposureChecks) {
  // A 500 on "/" makes upstream fail, so the page checks (viewport through theme-color) are left
  // out, while the exposure checks still run and pass against the 404s.
  TestApp t([](httpx::ResponseWriter& w, httpx::Request& r) { answer(w, r.target == "/" ? 500 : 404); });
  auto got = checkApp(kName, t.app("amelie@example.com"), quickClient());
  EXPECT_EQ(ids(got), (std::vector<std::string>{"port-listening:ok", "bind-address:ok", "upstream:fail",
                                                "served-files:ok", "cors:ok", "debug-mode:ok"}));
}

TEST(CheckApp, AnUnansweredUpstreamSendsNothingMore) {
  TestApp t([](httpx::ResponseWriter& w, httpx::Request& r) {
    // The handler sleeps far longer than quickClient waits, which the expected message puts at
    // 300ms.
    r.ctx.sleep(std::chrono::seconds(2));
    answer(w, 200);
  });
  auto got = checkApp(kName, t.app(), quickClient());
  EXPECT_EQ(ids(got), (std::vector<std::string>{"port-listening:ok", "bind-address:ok", "upstream:fail",
                                                "served-files:warn", "cors:warn", "debug-mode:warn"}));
  EXPECT_EQ(got[3].Message,
            "the app didn't answer GET / (no answer in 300ms), so whether it serves its own files wasn't checked");
  // The exposure checks are reported as warn without sending their probes, so the server records
  // only the GET /.
  EXPECT_EQ(t.seen().size(), 1u) << "only the upstream probe was sent";
}

TEST(CheckApp, NothingListening) {
  int port;
  {
    TestApp t([](httpx::ResponseWriter& w, httpx::Request&) { answer(w, 200); });
    port = t.port();
  }
  App app;
  app.Name = "Notes";
  app.Slug = "notes";
  app.Port = port;
  // With nothing listening, port-listening fails and no other finding follows.
  EXPECT_EQ(ids(checkApp(kName, app, quickClient())), (std::vector<std::string>{"port-listening:fail"}));
}

TEST(CheckApp, PublishedApps) {
  base::TestDir d;
  const paths p{d / "config.json", d / "state"};
  // A missing configuration file is an error, not an empty list.
  EXPECT_FALSE(checkPublished(p, "notes")) << "no configuration";
  { std::ofstream(p.config) << R"({"apps": [{"name": "Notes", "slug": "notes", "port": 3000}]})"; }
  auto got = checkPublished(p, "blog");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("no published app has the slug \"blog\"")) << got.error().message();
  // Without a daemon the probes carry the placeholder name.
  App app;
  app.Slug = "notes";
  // Without a daemon, the host is the slug under the placeholder tailnet name, and no reply is
  // kept.
  EXPECT_EQ(tailnetHost(p, app).host, "notes.tailnet-name-unknown.ts.net");
  EXPECT_FALSE(tailnetHost(p, app).reply);
}

TEST(CheckApp, TheDaemonGivesTheNameAndTheOwner) {
  base::TestDir d;
  TestApp t(routeTable({{"/", {200, "text/html", "<meta name=viewport content=width=device-width>"}}}));
  const paths p{d / "config.json", d / "state"};
  // The state folder is where fakeDaemon sets up, so it must exist before any case runs.
  ASSERT_EQ(::mkdir(p.state.c_str(), 0700), 0);
  {
    std::ofstream(p.config) << R"({"owner": "cfg@example.com", "ownerLabel": "Config",
                                   "apps": [{"name": "Notes", "slug": "notes", "port": )"
                            << t.port() << "}]}";
  }
  // Each case is a daemon reply and the host, owner id and owner name that the upstream probe
  // should carry. An ok reply supplies the owner even when its dnsName is empty. The owner name
  // falls back to the config's ownerLabel when the reply has none. A reply that isn't ok falls
  // back to the config owner and the placeholder host.
  struct {
    std::string name;
    base::Json reply;
    std::string host, owner, ownerName;
  } cases[] = {
      {"a named node",
       {{"ok", true},
        {"apps",
         {{{"slug", "other"}, {"dnsName", "other.tail1.ts.net"}},
          {{"slug", "notes"},
           {"dnsName", "notes.tail1.ts.net"},
           {"owner", "amelie@example.com"},
           {"ownerName", "Amelie"}}}}},
       "notes.tail1.ts.net",
       "amelie@example.com",
       "Amelie"},
      {"a node without a name yet",
       {{"ok", true}, {"apps", {{{"slug", "notes"}, {"dnsName", ""}, {"owner", "amelie@example.com"}}}}},
       "notes.tailnet-name-unknown.ts.net",
       "amelie@example.com",
       "Config"},
      {"a failing reply",
       {{"ok", false}, {"error", "busy"}, {"apps", {{{"slug", "notes"}, {"dnsName", "notes.tail1.ts.net"}}}}},
       "notes.tailnet-name-unknown.ts.net",
       "cfg@example.com",
       "Config"},
  };
  for (const auto& c : cases) {
    // The daemon is rebuilt for each case, so requests() counts only this case's calls: exactly
    // one status command.
    fakeDaemon daemon(p.state, [&](const controlRequest&) { return std::optional<base::Json>(c.reply); });
    ASSERT_TRUE(daemon.ok());
    // The server keeps every request across cases, so this case's requests start at index before.
    const size_t before = t.seen().size();
    auto got = checkPublished(p, "notes");
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(daemon.requests().size(), 1u);
    EXPECT_EQ(daemon.requests()[0].Cmd, "status");
    auto seen = t.seen();
    ASSERT_GT(seen.size(), before + 3) << c.name;
    // The upstream probe carries what the front door would.
    const auto& up = seen[before];
    EXPECT_EQ(up.target, "/") << c.name;
    EXPECT_EQ(up.host, c.host) << c.name;
    EXPECT_EQ(up.header.get("Zantrobel-User-Id"), c.owner) << c.name;
    EXPECT_EQ(up.header.get("Zantrobel-User"), c.ownerName) << c.name;
  }
}

TEST(CheckApp, AWrongBindAddressAloneStillJudgesThePage) {
  TestApp t(routeTable({{"/", {200, "text/html", "<meta name=viewport content=width=device-width>"}}}), "0.0.0.0:0");
  ASSERT_TRUE(t.ok());
  auto got = checkApp(kName, t.app(), quickClient());
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(ids(got)[1], "bind-address:fail");
  EXPECT_EQ(got[3].ID, "viewport") << "the page checks ran";
  EXPECT_EQ(got.back().ID, "debug-mode");
}

// checkPublished with a configuration of one app, "notes", and the daemon the test sets up.
class Published : public ::testing::Test {
 protected:
  // Each test gets a fresh TestDir, so its state folder can be made here without clashing.
  Published() : p_{dir_ / "config.json", dir_ / "state"} { EXPECT_EQ(::mkdir(p_.state.c_str(), 0700), 0); }
  void publish(int port, bool withRun) {
    // The configuration holds only "notes" on the given port. withRun also writes the commands
    // file, whose run command makes the port-in-use check apply.
    std::ofstream(p_.config) << R"({"apps": [{"name": "Notes", "slug": "notes", "port": )" << port << "}]}";
    if (withRun)
      std::ofstream(commandsPath(p_.config)) << R"({"notes": {"run": "npm start", "dir": ")" << dir_.path() << "\"}}";
  }
  // Listeners on the app's port as the port checks see them: the ones given, each its own group,
  // none of them the connector's copy.
  portProbe ports(std::vector<listener> ls) {
    portProbe pp;
    // The listener list is fixed and ignores the port asked about.
    pp.listeners = [ls](int) -> base::Result<std::vector<listener>> { return ls; };
    // processGroup returns the pid itself and inCopy always says false, so no listener counts as
    // the connector's own copy.
    pp.processGroup = [](int pid) { return pid; };
    pp.inCopy = [](int, int) { return false; };
    return pp;
  }
  std::vector<Check> check(const portProbe& pp) {
    auto got = checkPublished(p_, "notes", quickClient(), pp);
    // checkPublished must succeed here; on failure the test records an error and gets an empty
    // list.
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<Check>{};
  }

  base::TestDir dir_;
  paths p_;
};

TEST_F(Published, TheOrderOfEverything) {
  TestApp t(routeTable({{"/", {200, "text/html", "<meta name=viewport content=width=device-width>"}}}));
  publish(t.port(), true);
  const std::string addr = fmt::format("127.0.0.1:{}", t.port());
  fakeDaemon daemon(p_.state, [](const controlRequest&) {
    return std::optional<base::Json>(
        {{"ok", true},
         {"apps",
          {{{"slug", "notes"}, {"dnsName", "notes.tail1.ts.net"}, {"state", "serving"}, {"certificate", "ready"}}}}});
  });
  ASSERT_TRUE(daemon.ok());
  // Two foreign processes hold the app's port: one on loopback and one on every address.
  auto got = check(ports({{.pid = 101, .name = "node", .addr = addr},
                          {.pid = 202, .name = "python3", .addr = fmt::format("0.0.0.0:{}", t.port())}}));
  ASSERT_GE(got.size(), 6u);
  // The run command and the listeners not being the connector's copy give port-in-use first, ahead
  // of port-listening.
  EXPECT_EQ(ids(got)[0], "port-in-use:fail") << "the copy's port is another program's";
  EXPECT_EQ(ids(got)[1], "port-listening:ok");
  // port-choice comes just before certificate, the last finding, whose message names the host from
  // the daemon.
  EXPECT_EQ(ids(got)[got.size() - 2], "port-choice:warn");
  EXPECT_EQ(ids(got).back(), "certificate:ok");
  EXPECT_EQ(got.back().Message, "HTTPS certificate for notes.tail1.ts.net is available");
  for (const auto& c : got) EXPECT_EQ(c.App, "notes") << c.ID;
  // The first probe used the daemon's dnsName as its host.
  EXPECT_EQ(t.seen()[0].host, "notes.tail1.ts.net");
}

TEST_F(Published, TheDaemonIsDownButTheAppAnswers) {
  TestApp t(routeTable({{"/", {200, "text/html", "<meta name=viewport content=width=device-width>"}}}));
  publish(t.port(), true);
  // No fakeDaemon is created, so the status request gets no answer.
  auto got = check(ports({{.pid = 101, .name = "node", .addr = fmt::format("127.0.0.1:{}", t.port())}}));
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(ids(got)[0], "daemon:fail");
  EXPECT_EQ(got[0].App, "notes");
  // The app answered, so the message adds that the host checks used the placeholder name.
  EXPECT_EQ(got[0].Message,
            "the Zantrobel connector isn't running, so the phone can't open the app. Host checks used the placeholder "
            "name notes.tailnet-name-unknown.ts.net, since the real one isn't known until the connector runs");
  EXPECT_EQ(got[0].Fix, startFix(p_));
  EXPECT_EQ(got[0].Actor, "person");
  // A daemon that is down still counts as a reason to check port-in-use when there is a run
  // command.
  EXPECT_EQ(ids(got)[1], "port-in-use:fail") << "checked though no daemon answered";
  EXPECT_EQ(ids(got)[2], "port-listening:ok");
  EXPECT_NE(ids(got).back(), "certificate:ok");
}

TEST_F(Published, TheDaemonIsDownAndSoIsTheApp) {
  int port;
  {
    TestApp t([](httpx::ResponseWriter& w, httpx::Request&) { answer(w, 200); });
    port = t.port();
  }
  publish(port, true);
  auto got = check(ports({}));
  // With the app unreachable, only the two findings remain, and the daemon message drops the
  // placeholder sentence.
  ASSERT_EQ(ids(got), (std::vector<std::string>{"daemon:fail", "port-listening:fail"})) << "no page findings";
  EXPECT_EQ(got[0].Message, "the Zantrobel connector isn't running, so the phone can't open the app");
  // port-listening's fix blames the stopped connector, and it is the person's to act on.
  EXPECT_EQ(got[1].Fix,
            "Notes isn't running because the connector, which runs it, isn't. Once the connector runs, it starts the "
            "app (see the daemon finding).");
  EXPECT_EQ(got[1].Actor, "person");
}

TEST_F(Published, TheTailnetNameIsntKnown) {
  int port;
  {
    TestApp t([](httpx::ResponseWriter& w, httpx::Request&) { answer(w, 200); });
    port = t.port();
  }
  // No run command is written, so no port-in-use finding appears in either case.
  publish(port, false);
  struct Case {
    const char* name;
    base::Json reply;
    std::string message, fix, actor;
  };
  const std::string placeholder = "notes.tailnet-name-unknown.ts.net";
  // A node without a DNS name sends the agent to the doctor command. A failing reply puts the
  // daemon's error text first and gives the person the restart fix.
  const Case cases[] = {
      {"a node without a DNS name",
       {{"ok", true}, {"apps", {{{"slug", "notes"}, {"dnsName", ""}, {"state", "needs-login"}}}}},
       "the app's node has no tailnet name yet, so this checked the app with a placeholder for it, " + placeholder +
           ", which a dev server that refuses other host names refuses too",
       "Run zantrobel doctor, which says what the node needs, then check again.",
       "agent"},
      {"a failing reply",
       {{"ok", false}, {"error", "busy"}, {"apps", {{{"slug", "notes"}, {"dnsName", "notes.tail1.ts.net"}}}}},
       "busy, so this checked the app with a placeholder for its tailnet name, " + placeholder +
           ", which a dev server that refuses other host names refuses too",
       restartFix(p_),
       "person"},
  };
  for (const auto& c : cases) {
    fakeDaemon daemon(p_.state, [&](const controlRequest&) { return std::optional<base::Json>(c.reply); });
    ASSERT_TRUE(daemon.ok());
    auto got = check(ports({}));
    ASSERT_EQ(ids(got), (std::vector<std::string>{"tailnet-name:warn", "port-listening:fail"})) << c.name;
    EXPECT_EQ(got[0].App, "notes") << c.name;
    EXPECT_EQ(got[0].Message, c.message) << c.name;
    EXPECT_EQ(got[0].Fix, c.fix) << c.name;
    EXPECT_EQ(got[0].Actor, c.actor) << c.name;
    // The daemon answered, so the unreached app is for the agent to handle.
    EXPECT_EQ(got[1].Actor, "agent") << c.name << ": the connector is up";
  }
}

TEST(CheckApp, SmallHelpers) {
  // Two upstream entries test that findID returns the first one.
  std::vector<Check> cs = {{"port-listening", "", checkStatus::fail},
                           {"upstream", "", checkStatus::ok, "first"},
                           {"upstream", "", checkStatus::ok}};
  // reached is false while port-listening fails, and it turns true once that finding is ok.
  EXPECT_FALSE(reached(cs));
  EXPECT_EQ(findID(cs, "upstream"), &cs[1]);
  EXPECT_EQ(findID(cs, "cors"), nullptr);
  cs[0].Status = checkStatus::ok;
  EXPECT_TRUE(reached(cs));

  App a;
  a.Slug = "notes";
  a.Port = 3000;
  portProbe held;
  held.listeners = [](int) -> base::Result<std::vector<listener>> {
    return std::vector<listener>{{.pid = 7, .name = "x", .addr = "127.0.0.1:3000"}};
  };
  held.processGroup = [](int pid) { return pid; };
  held.inCopy = [](int, int) { return false; };
  // heldByOther is false without a run command. It is also false with a command when there is
  // neither a reply nor a daemon known to be down. With either of those and a foreign listener on
  // the port, it is true.
  EXPECT_FALSE(heldByOther(a, std::nullopt, true, held)) << "no command";
  a.Run = "npm start";
  EXPECT_FALSE(heldByOther(a, std::nullopt, false, held)) << "neither a reply nor a daemon that is down";
  EXPECT_TRUE(heldByOther(a, std::nullopt, true, held));
  EXPECT_TRUE(heldByOther(a, controlReply{}, false, held));
}

}  // namespace
}  // namespace connector
