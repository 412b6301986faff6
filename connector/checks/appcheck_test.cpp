/*
 * Tests the app checks, either against small HTTP servers on a loopback address or against fake
 * port tables built by fakePort. The servers show real connections: which address answers, what
 * Host a probe presents and how long a hung app may take. The fake tables set the listeners,
 * process groups and read errors without needing a running process. Each finding is compared by
 * its JSON form and its `unanswered` note, so that a mismatch reads as text.
 */
#include "connector/checks/appcheck.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "connector/checks/check_testing.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

// The TestApp is destroyed on return, which closes its server, so the port it was given has
// nothing listening on it afterward, unless another process takes it in the meantime.
int freePort() {
  TestApp t([](httpx::ResponseWriter& w, httpx::Request&) { answer(w, 200); });
  return t.port();
}

TEST(AppChecks, AnsweringAppGivesThreeFindingsInOrder) {
  TestApp t([](httpx::ResponseWriter& w, httpx::Request&) { answer(w, 200); });
  const std::string addr = "127.0.0.1:" + std::to_string(t.port());
  auto got = appChecks(t.app("amelie@example.com"), kName, portProbe{}, quickClient());
  ASSERT_EQ(got.size(), 3u);
  expectCheck(got[0], (Check{"port-listening", "notes", checkStatus::ok, addr + " accepts connections"}));
  expectCheck(got[1], (Check{"bind-address", "notes", checkStatus::ok, "listens on loopback only (" + addr + ")"}));
  expectCheck(got[2], (Check{"upstream", "notes", checkStatus::ok, "GET / returned 200 OK"}));
}

// The fix depends on whether the connector runs the app. With no Run command, the advice is to
// start the app or to publish its real port. With a Run command, the advice is to read the
// connector's log and to listen on $PORT. Both cases expect a single "port-listening" fail for the
// agent.
TEST(AppChecks, NothingListening) {
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  struct {
    std::string run, fix;
  } cases[] = {
      {"", "Start Notes, or publish the port it really uses: zantrobel publish --slug notes --port <n>"},
      {"npm start",
       "The connector runs Notes, and its output says why it isn't listening: zantrobel logs notes. The app must "
       "listen on $PORT, which the connector sets; a port hard-coded in the code is the usual cause."},
  };
  for (const auto& c : cases) {
    App app;
    app.Name = "Notes";
    app.Slug = "notes";
    app.Port = port;
    app.Run = c.run;
    auto got = appChecks(app, kName, portProbe{}, quickClient());
    ASSERT_EQ(got.size(), 1u);
    expectCheck(got[0], (Check{"port-listening", "notes", checkStatus::fail, "nothing is listening on " + addr, c.fix,
                               "agent"}));
  }
}

TEST(AppChecks, OnlyIPv6Loopback) {
  TestApp t([](httpx::ResponseWriter& w, httpx::Request&) { answer(w, 200); }, "[::1]:0");
  if (!t.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  if (accepts("127.0.0.1", t.port())) GTEST_SKIP() << "the port is taken on 127.0.0.1 too";
  const int port = t.port();
  auto got = appChecks(t.app(), kName, portProbe{}, quickClient());
  ASSERT_EQ(got.size(), 1u);
  expectCheck(got[0],
              (Check{"bind-address", "notes", checkStatus::fail,
                     "nothing is listening on 127.0.0.1:" + std::to_string(port) +
                         ", but something listens on [::1]:" + std::to_string(port) +
                         ", IPv6's loopback: an app that binds localhost may get only ::1, and the connector reaches "
                         "apps at 127.0.0.1",
                     "Bind 127.0.0.1, not localhost: `app.listen(port, '127.0.0.1')` in Node, `-H 127.0.0.1` for "
                     "Next.js, `--host 127.0.0.1` for Vite and uvicorn.",
                     "agent"}));
}

// The port as a table of listeners, without a process behind them.
portProbe fakePort(base::Result<std::vector<listener>> ls, std::map<int, int> groups = {}) {
  portProbe p;
  p.accepts = [](const std::string& host, int) { return host == "127.0.0.1"; };
  // The same table, or the same read error, is returned for any port asked about.
  p.listeners = [ls](int) { return ls; };
  // A pid missing from the map has group -1. This lets a test put a child process in its parent's
  // group while leaving other pids in groups of their own.
  p.processGroup = [groups](int pid) {
    auto it = groups.find(pid);
    return it == groups.end() ? -1 : it->second;
  };
  return p;
}

// Both listeners belong to ControlCenter, which is taken as AirPlay Receiver. The result is a
// single "port-listening" fail with otherPortFix, and no bind or upstream finding, even though the
// fake table reports the port as accepting.
TEST(AppChecks, OnlyAirPlayReceiver) {
  App app;
  app.Slug = "notes";
  app.Port = 5000;
  auto got = appChecks(
      app, "", fakePort(std::vector<listener>{{0, "ControlCenter", "0.0.0.0:5000"}, {0, "ControlCenter", "[::]:5000"}}),
      quickClient());
  ASSERT_EQ(got.size(), 1u);
  expectCheck(got[0], (Check{"port-listening", "notes", checkStatus::fail,
                             "nothing of the app's listens on 127.0.0.1:5000; AirPlay Receiver (ControlCenter) answers "
                             "on this port",
                             otherPortFix(app), "agent"}));
  // One listener of the app's own beside AirPlay is enough to give no AirPlay finding. An empty
  // table gives none, and so does a table that can't be read.
  EXPECT_FALSE(airPlayCheck(
      app, fakePort(std::vector<listener>{{0, "ControlCenter", "0.0.0.0:5000"}, {7, "node", "127.0.0.1:5000"}})));
  EXPECT_FALSE(airPlayCheck(app, fakePort(std::vector<listener>{})));
  EXPECT_FALSE(airPlayCheck(app, fakePort(base::fail("no table"))));
}

TEST(BindCheck, Addresses) {
  const std::string fix =
      "Bind it to 127.0.0.1 only: `app.listen(port, '127.0.0.1')` in Node, `-H 127.0.0.1` for Next.js, `--host "
      "127.0.0.1` for Vite and uvicorn, `--bind 127.0.0.1` for python -m http.server, "
      "`http.ListenAndServe(\"127.0.0.1:\"+os.Getenv(\"PORT\"), mux)` in Go, `gunicorn --bind 127.0.0.1:$PORT` "
      "(gunicorn binds 0.0.0.0 when PORT is set), `manage.py runserver 127.0.0.1:$PORT` for Django, `flask run` "
      "without --host (Flask binds 127.0.0.1) or with `--host 127.0.0.1`; some servers ignore HOST";
  const std::string open = " so anyone on your network can reach it without going through Zantrobel and forge the "
                           "identity headers (Zantrobel-User-Id, Zantrobel-Role)";
  struct {
    std::string name, run;
    base::Result<std::vector<listener>> ls;
    std::map<int, int> groups;
    Check want;
  } cases[] = {
      {"loopback only",
       "",
       std::vector<listener>{
           {10, "node", "127.0.0.1:3000"}, {10, "node", "[::1]:3000"}, {10, "node", "127.0.0.1:3000"}},
       {},
       {"bind-address", "notes", checkStatus::ok, "listens on loopback only (127.0.0.1:3000, [::1]:3000)"}},
      // A development server whose child process of the same group listens on every address.
      {"child on every address",
       "",
       std::vector<listener>{{10, "npm", "127.0.0.1:3000"}, {11, "vite", "0.0.0.0:3000"}, {12, "other", "[::]:3000"}},
       {{10, 10}, {11, 10}, {12, 12}},
       {"bind-address", "notes", checkStatus::fail, "the app listens on 0.0.0.0:3000," + open, fix, "agent"}},
      {"every address with a flag",
       "vite --host=0.0.0.0",
       std::vector<listener>{{11, "vite", "0.0.0.0:3000"}, {11, "vite", "[::]:3000"}},
       {},
       {"bind-address", "notes", checkStatus::fail, "the app listens on 0.0.0.0:3000, [::]:3000," + open,
        "The app's command passes `--host=0.0.0.0`: make that address 127.0.0.1 and publish again with the "
        "corrected --run. " +
            fix,
        "agent"}},
      {"a LAN address too",
       "",
       std::vector<listener>{{10, "node", "127.0.0.1:3000"}, {10, "node", "192.168.1.5:3000"}},
       {},
       {"bind-address", "notes", checkStatus::fail, "the app listens on 192.168.1.5:3000," + open, fix, "agent"}},
      {"unreadable",
       "",
       base::fail("open /proc/net/tcp: permission denied"),
       {},
       {"bind-address", "notes", checkStatus::warn,
        "couldn't check which address the app listens on: open /proc/net/tcp: permission denied"}},
      {"unseen",
       "",
       std::vector<listener>{},
       {},
       {"bind-address", "notes", checkStatus::warn,
        "couldn't see the listening process (is it running as another user?)"}},
  };
  // Every case uses port 3000, matching the addresses in the tables, and a fresh App so that Run
  // doesn't carry over from one case to the next.
  for (const auto& c : cases) {
    App app;
    app.Slug = "notes";
    app.Port = 3000;
    app.Run = c.run;
    expectCheck(bindCheck(app, fakePort(c.ls, c.groups)), c.want, c.name);
  }
}

TEST(WildcardFlag, Commands) {
  struct {
    std::string run, want;
  } cases[] = {
      {"vite --host 0.0.0.0", "--host 0.0.0.0"},
      {"gunicorn -b '0.0.0.0:8000' app:app", "-b '0.0.0.0:8000'"},
      {"next dev -H=::", "-H=::"},
      {"npm run dev -- --host=0.0.0.0", "--host=0.0.0.0"},
      {"vite --host", ""},
      {"vite --host 127.0.0.1", ""},
      {"uvicorn --bind \"[::]:8000\"", "--bind \"[::]:8000\""},
      {"serve --hostname 127.0.0.1 -b 0.0.0.0", "-b 0.0.0.0"},
      {"node server.js --hosts 0.0.0.0", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcardFlag(c.run), c.want) << c.run;
}

// The shared Vite text tells Angular, vite preview and the dev server apart by what follows it.
// The webpack text counts only when it is the whole body, apart from surrounding whitespace. Any
// status other than 403 gives two empty texts.
TEST(HostRejection, Servers) {
  const std::string vite = "Blocked request. This host (\"notes.example.ts.net\") is not allowed.";
  struct {
    std::string name;
    int status;
    std::string body;
    hostAdvice want;
  } cases[] = {
      {"angular",
       403,
       vite + " To allow this host, add it to allowedHosts in angular.json.",
       {"The Angular dev server",
        "In angular.json, add \"allowedHosts\": [\".ts.net\"] to the serve target's options, then restart ng serve."}},
      {"vite preview",
       403,
       vite + " add it to `preview.allowedHosts` in vite.config.js.",
       {"vite preview",
        "In vite.config.js (or .ts), set preview: { allowedHosts: ['.ts.net'] }, then restart vite preview."}},
      {"vite",
       403,
       vite + " add it to `server.allowedHosts` in vite.config.js.",
       {"The Vite dev server",
        "In vite.config.js (or .ts), set server: { allowedHosts: ['.ts.net'] }, then restart the dev server."}},
      {"webpack",
       403,
       "\n Invalid Host header\n",
       {"webpack-dev-server",
        "In webpack.config.js, set devServer: { allowedHosts: ['.ts.net'] }, then restart the dev server."}},
      {"webpack text within more", 403, "Error: Invalid Host header", {}},
      {"not a 403", 400, "Invalid Host header", {}},
      {"vite text on a 400", 400, vite, {}},
  };
  for (const auto& c : cases) {
    auto got = hostRejection(c.status, c.body);
    EXPECT_EQ(got.server, c.want.server) << c.name;
    EXPECT_EQ(got.fix, c.want.fix) << c.name;
  }
}

// One server serves every case, and its behavior is switched by `mode`. The handler runs on the
// server's thread, so `mode` is read and written under `mu`.
TEST(UpstreamCheck, Answers) {
  const std::string blocked = "Blocked request. This host (\"notes.example.ts.net\") is not allowed.";
  std::mutex mu;
  std::string mode;
  TestApp t([&](httpx::ResponseWriter& w, httpx::Request& r) {
    std::string m;
    {
      std::lock_guard lock(mu);
      m = mode;
    }
    const bool named = r.host == kName;
    if (m == "redirect") {
      // A 302 counts as ok because the redirect isn't followed; following it would reach the 500.
      w.header().set("Location", "/broken");  // would fail if it were followed
      return answer(w, r.path == "/" ? 302 : 500);
    }
    if (m == "error") return answer(w, 503);
    if (m == "vite") return answer(w, named ? 403 : 200, named ? blocked : "");
    if (m == "webpack") return answer(w, named ? 403 : 200, named ? "Invalid Host header" : "");
    if (m == "django") return answer(w, named ? 400 : 200);
    if (m == "refuse-all") return answer(w, 400);
    // The app waits 3 s, ten times longer than quickClient's 300 ms limit.
    if (m == "hang") return (void)r.ctx.waitUntil(base::Clock::now() + 3s);
    answer(w, 200);
  });

  const std::string owner = "amelie@example.com";
  const std::string plainFix = "Zantrobel opens the app at /, so / must answer with a page or a redirect.";
  // This suffix is added only when a host is presented but the owner is empty. With no host, as in
  // the first "error" case, the message stays plain.
  const std::string unknown =
      ". The owner isn't known yet (the connector reports it once the app's node logs in), so this asked without "
      "the identity headers the phone's requests carry; an app that wants them on / answers so too";
  const std::string allowFix =
      "Allow every .ts.net name in the app's allowed hosts setting, such as ALLOWED_HOSTS in Django or config.hosts "
      "in Rails, then restart it.";
  const std::string viteFix =
      "In vite.config.js (or .ts), set server: { allowedHosts: ['.ts.net'] }, then restart the dev server.";
  const std::string viteMsg = std::string("The Vite dev server refuses the app's tailnet name, ") + kName +
                              ", with 403 Forbidden, so Zantrobel shows that error";
  const std::string djangoMsg = std::string("GET / returned 400 Bad Request for the app's tailnet name, ") + kName +
                                ", though 200 OK for 127.0.0.1: the app answers only host names it knows";
  struct {
    std::string mode, host, owner;
    Check want;
  } cases[] = {
      {"ok", kName, owner, {"upstream", "notes", checkStatus::ok, "GET / returned 200 OK"}},
      {"redirect", kName, owner, {"upstream", "notes", checkStatus::ok, "GET / returned 302 Found"}},
      {"error",
       "",
       "",
       {"upstream", "notes", checkStatus::fail, "GET / returned 503 Service Unavailable", plainFix, "agent"}},
      {"error",
       kName,
       owner,
       {"upstream", "notes", checkStatus::fail, "GET / returned 503 Service Unavailable", plainFix, "agent"}},
      {"error",
       kName,
       "",
       {"upstream", "notes", checkStatus::fail, "GET / returned 503 Service Unavailable" + unknown, plainFix, "agent"}},
      {"vite", kName, owner, {"upstream", "notes", checkStatus::fail, viteMsg, viteFix, "agent"}},
      {"vite", kName, "", {"upstream", "notes", checkStatus::fail, viteMsg + unknown, viteFix, "agent"}},
      // Without a host nothing is refused, and nothing needs advice.
      {"vite", "", "", {"upstream", "notes", checkStatus::ok, "GET / returned 200 OK"}},
      {"webpack",
       kName,
       owner,
       {"upstream", "notes", checkStatus::fail,
        std::string("webpack-dev-server refuses the app's tailnet name, ") + kName +
            ", with 403 Forbidden, so Zantrobel shows that error",
        "In webpack.config.js, set devServer: { allowedHosts: ['.ts.net'] }, then restart the dev server.", "agent"}},
      {"django", kName, owner, {"upstream", "notes", checkStatus::fail, djangoMsg, allowFix, "agent"}},
      {"django",
       kName,
       "",
       {"upstream", "notes", checkStatus::fail, djangoMsg + unknown,
        allowFix + " If the app wants identity headers on / instead, check again once the connector knows the owner.",
        "agent"}},
      {"refuse-all",
       kName,
       owner,
       {"upstream", "notes", checkStatus::fail, "GET / returned 400 Bad Request", plainFix, "agent"}},
  };
  // The mode is set under the lock before each call, and the label names the mode, host and owner
  // of the case.
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      mode = c.mode;
    }
    expectCheck(upstreamCheck(t.app(c.owner), c.host, quickClient()), c.want, c.mode + " " + c.host + " " + c.owner);
  }

  {
    std::lock_guard lock(mu);
    mode = "hang";
  }
  // The hung request has to end through the client's 300 ms limit, well within 2 s. The finding
  // fails with the client's error, and its `unanswered` note names the request and the limit.
  const auto began = base::Clock::now();
  Check hung = upstreamCheck(t.app(owner), kName, quickClient());
  EXPECT_LT(base::Clock::now() - began, 2s);
  const std::string url = "http://127.0.0.1:" + std::to_string(t.port()) + "/";
  Check want{
      "upstream",
      "notes",
      checkStatus::fail,
      "GET / failed: Get \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
      "Check the app's own log; it accepts connections but doesn't answer HTTP.",
      "agent"};
  want.unanswered = "GET / (no answer in 300ms)";
  expectCheck(hung, want);
}

}  // namespace
}  // namespace connector
