#include "connector/checks/checkapp.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "connector/checks/check_testing.hpp"
#include "connector/core/fake_daemon.hpp"
#include "internal/base/testdir.hpp"

namespace connector {
namespace {

std::vector<std::string> ids(const std::vector<Check>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.ID + ":" + c.Status);
  return out;
}

TEST(CheckApp, AnAppThatAnswers) {
  TestApp t(routeTable({{"/", {200, "text/html",
                               "<meta name=viewport content='width=device-width, viewport-fit=cover'>"
                               "<style>body{padding-bottom:env(safe-area-inset-bottom)}</style>"
                               "<link rel=manifest href=/m.json>"}},
                        {"/m.json", {200, "application/json", R"({"theme_color": "#112233"})"}}}));
  auto got = checkApp(kName, t.app("amelie@example.com"), quickClient());
  EXPECT_EQ(ids(got), (std::vector<std::string>{"port-listening:ok", "bind-address:ok", "upstream:ok", "viewport:ok",
                                                "safe-area:ok", "local-urls:ok", "manifest:ok", "icon:warn",
                                                "theme-color:ok", "served-files:ok", "cors:ok", "debug-mode:ok"}));
  for (const auto& c : got) EXPECT_EQ(c.App, "notes") << c.ID;
}

TEST(CheckApp, AFailingUpstreamSkipsThePageButNotTheExposureChecks) {
  TestApp t([](httpx::ResponseWriter& w, httpx::Request& r) { answer(w, r.target == "/" ? 500 : 404); });
  auto got = checkApp(kName, t.app("amelie@example.com"), quickClient());
  EXPECT_EQ(ids(got), (std::vector<std::string>{"port-listening:ok", "bind-address:ok", "upstream:fail",
                                                "served-files:ok", "cors:ok", "debug-mode:ok"}));
}

TEST(CheckApp, AnUnansweredUpstreamSendsNothingMore) {
  TestApp t([](httpx::ResponseWriter& w, httpx::Request& r) {
    r.ctx.sleep(std::chrono::seconds(2));
    answer(w, 200);
  });
  auto got = checkApp(kName, t.app(), quickClient());
  EXPECT_EQ(ids(got), (std::vector<std::string>{"port-listening:ok", "bind-address:ok", "upstream:fail",
                                                "served-files:warn", "cors:warn", "debug-mode:warn"}));
  EXPECT_EQ(got[3].Message,
            "the app didn't answer GET / (no answer in 300ms), so whether it serves its own files wasn't checked");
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
  EXPECT_EQ(ids(checkApp(kName, app, quickClient())), (std::vector<std::string>{"port-listening:fail"}));
}

TEST(CheckApp, PublishedApps) {
  base::TestDir d;
  const paths p{d / "config.json", d / "state"};
  EXPECT_FALSE(checkPublished(p, "notes")) << "no configuration";
  {
    std::ofstream(p.config) << R"({"apps": [{"name": "Notes", "slug": "notes", "port": 3000}]})";
  }
  auto got = checkPublished(p, "blog");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("no published app has the slug \"blog\"")) << got.error().message();
  // Without a daemon the probes carry the placeholder name.
  App app;
  app.Slug = "notes";
  EXPECT_EQ(tailnetHost(p, app).host, "notes.tailnet-name-unknown.ts.net");
  EXPECT_FALSE(tailnetHost(p, app).reply);
}

TEST(CheckApp, TheDaemonGivesTheNameAndTheOwner) {
  base::TestDir d;
  TestApp t(routeTable({{"/", {200, "text/html", "<meta name=viewport content=width=device-width>"}}}));
  const paths p{d / "config.json", d / "state"};
  ASSERT_EQ(::mkdir(p.state.c_str(), 0700), 0);
  {
    std::ofstream(p.config) << R"({"owner": "cfg@example.com", "ownerLabel": "Config",
                                   "apps": [{"name": "Notes", "slug": "notes", "port": )"
                            << t.port() << "}]}";
  }
  struct {
    std::string name;
    base::Json reply;
    std::string host, owner, ownerName;
  } cases[] = {
      {"a named node",
       {{"ok", true},
        {"apps", {{{"slug", "other"}, {"dnsName", "other.tail1.ts.net"}},
                  {{"slug", "notes"}, {"dnsName", "notes.tail1.ts.net"}, {"owner", "amelie@example.com"},
                   {"ownerName", "Amelie"}}}}},
       "notes.tail1.ts.net", "amelie@example.com", "Amelie"},
      {"a node without a name yet",
       {{"ok", true}, {"apps", {{{"slug", "notes"}, {"dnsName", ""}, {"owner", "amelie@example.com"}}}}},
       "notes.tailnet-name-unknown.ts.net", "amelie@example.com", "Config"},
      {"a failing reply",
       {{"ok", false}, {"error", "busy"}, {"apps", {{{"slug", "notes"}, {"dnsName", "notes.tail1.ts.net"}}}}},
       "notes.tailnet-name-unknown.ts.net", "cfg@example.com", "Config"},
  };
  for (const auto& c : cases) {
    fakeDaemon daemon(p.state, [&](const controlRequest&) { return std::optional<base::Json>(c.reply); });
    ASSERT_TRUE(daemon.ok());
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

}  // namespace
}  // namespace connector
