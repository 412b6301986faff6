/*
 * Tests the publish command (cmdPublish) end to end and some of its helpers: portTaken,
 * checkRetired, runsTagged, waitCertificate and publishResult's JSON. A FakeDaemon answers the
 * control socket from a per-test script, and a TestApp listens on a real local port. The Publish
 * fixture injects the clock, sleep, terminal check, output, policy step and port probe through
 * publishOptions, so no test waits in real time. Each test then compares the printed text, the
 * recorded sleeps, the commands the daemon received and the config written to disk.
 */
#include "connector/daemon/publish.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/core/control.hpp"
#include "connector/tailnetadmin/setup.hpp"
#include "internal/base/testdir.hpp"
#include "internal/httpx/conn.hpp"
#include "internal/httpx/server.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A daemon's control socket that answers each request from a script and records the commands.
class FakeDaemon {
 public:
  using Script = std::function<Json(const controlRequest&, int nth)>;

  // Creates the state directory with mode 0700, listens on that directory's control socket path,
  // then starts serving on its own thread. The socket has to exist before the test calls publish,
  // or the command finds no daemon.
  FakeDaemon(const std::string& stateDir, Script script) : script_(std::move(script)) {
    ::mkdir(stateDir.c_str(), 0700);
    auto ln = httpx::Listener::listenUnix(socketPath(stateDir));
    EXPECT_TRUE(ln) << ln.error().message();
    ln_ = std::move(*ln);
    thread_ = std::thread([this] { serve(); });
  }
  // Closing the listener makes the pending accept fail, which ends serve; joining before closing
  // would block forever.
  ~FakeDaemon() {
    ln_->close();
    thread_.join();
  }
  // Returns a copy taken under the lock, because serve appends from its own thread while the test
  // reads.
  std::vector<std::string> cmds() {
    std::lock_guard lock(mu_);
    return cmds_;
  }

 private:
  // Handles one request per connection: it reads one JSON value, records its command, works out
  // nth and writes the script's answer as compact JSON ending in a newline. A value that can't be
  // read is skipped. A failed accept, which follows close, ends the loop. A value that isn't a
  // control request fails the test and also returns from serve.
  void serve() {
    for (;;) {
      auto c = ln_->accept();
      if (!c) return;
      // No size limit is put on the request.
      auto parsed = readValue(**c, std::numeric_limits<size_t>::max(), {});
      if (!parsed) continue;
      auto req = controlRequest::fromJSON(*parsed);
      ASSERT_TRUE(req);
      int nth;
      {
        std::lock_guard lock(mu_);
        cmds_.push_back(req->Cmd);
        // nth counts after the push, so it is 1-based per command. For example, the third "status"
        // request gets nth 3 whatever "reload" requests came between.
        nth = static_cast<int>(std::count(cmds_.begin(), cmds_.end(), req->Cmd));
      }
      (void)(*c)->writeAll(base::encodeCompact(script_(*req, nth)) + "\n");
    }
  }
  Script script_;
  std::shared_ptr<httpx::Listener> ln_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> cmds_;
};

// Builds a successful daemon reply with pid 77. "apps" is set only when the list is non-empty, so
// ok() has no node table at all. "processes" is always present and defaults to an empty object.
Json ok(std::vector<Json> apps = {}, Json processes = Json::object()) {
  Json j = {{"ok", true}, {"pid", 77}};
  if (!apps.empty()) j["apps"] = apps;
  j["processes"] = processes;
  return j;
}

// An app on 127.0.0.1 that answers every request with 200.
class TestApp {
 public:
  // Port 0 lets the system choose a free port, which port() reads back. Every request gets the
  // body "hi".
  TestApp() {
    auto ln = httpx::Listener::listenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    srv_ = std::make_unique<httpx::Server>([](httpx::ResponseWriter& w, httpx::Request&) { (void)w.write("hi"); });
    thread_ = std::thread([this] { (void)srv_->serve(*ln_); });
  }
  // Closing the server ends serve, so the join can return.
  ~TestApp() {
    srv_->close();
    thread_.join();
  }
  int port() const { return std::stoi(ln_->address().substr(ln_->address().rfind(':') + 1)); }

 private:
  std::shared_ptr<httpx::Listener> ln_;
  std::unique_ptr<httpx::Server> srv_;
  std::thread thread_;
};

class Publish : public ::testing::Test {
 protected:
  // Sleep records each wait and advances the fake clock by the same amount, so polling loops in
  // cmdPublish end without real time passing. The policy step records its arguments and returns
  // policy_. The listener wait is bounded at 20ms, checked every 5ms. SetUp starts with nothing
  // listening.
  void SetUp() override {
    p_ = paths{tmp_ / "conf/config.json", tmp_ / "state"};
    opts_.now = [this] { return now_; };
    opts_.sleep = [this](std::chrono::milliseconds d) {
      slept_.push_back(d);
      now_ = now_.add(d);
    };
    opts_.terminal = [this] { return terminal_; };
    opts_.out = [this](std::string_view s) { out_ += s; };
    opts_.policyStep = [this](const paths&, const Config&, const std::vector<std::string>& apps, std::string_view owner,
                              std::string_view label) {
      steps_.push_back(fmt::format("{}|{}|{}", fmt::join(apps, ","), owner, label));
      return policy_;
    };
    opts_.lookup.shell = "/bin/sh";
    opts_.lookup.env = [](const std::vector<std::string>& e) -> base::Result<std::vector<std::string>> { return e; };
    listening(false);
    opts_.listen.limit = 20ms;
    opts_.listen.every = 5ms;
  }

  // What the port probe sees: the connector's copy (pid 4242) on 127.0.0.1, or nothing.
  void listening(bool on) {
    auto& ports = opts_.listen.ports;
    // With on false the probe sees no listener at all. With on true it sees pid 4242 as "python3"
    // on the asked port.
    ports.listeners = [on](int port) -> base::Result<std::vector<listener>> {
      if (!on) return std::vector<listener>{};
      return std::vector<listener>{{4242, "python3", "127.0.0.1:" + std::to_string(port)}};
    };
    ports.accepts = [on](const std::string& host, int) { return on && host == "127.0.0.1"; };
    ports.processGroup = [](int) { return 4242; };
    // processGroup and inCopy tie any listener to pid 4242's copy, so a found listener always
    // counts as the connector's own.
    ports.inCopy = [](int, int) { return true; };
  }

  // The commands file is written only when text is given, so a config-only setup leaves any
  // earlier commands.json in place.
  void writeConfig(const std::string& config, const std::string& commands = "") {
    ::mkdir((tmp_ / "conf").c_str(), 0700);
    std::ofstream(p_.config) << config;
    if (!commands.empty()) std::ofstream(tmp_ / "conf/commands.json") << commands;
  }
  // Joins the config and commands.json with "|". A missing commands file leaves the text ending at
  // "|", as FormerGuestsHoldTheirSlug expects.
  std::string files() {
    std::stringstream s;
    s << std::ifstream(p_.config).rdbuf() << "|" << std::ifstream(tmp_ / "conf/commands.json").rdbuf();
    return s.str();
  }

  // Appends --config and --state, so every call reads and writes under the test's temporary
  // directory.
  base::Status publish(Args args) {
    args.insert(args.end(), {"--config", p_.config, "--state", p_.state});
    return cmdPublish(args, opts_);
  }

  // A status entry for my-app on port 3000 with backend Running; extra keys overwrite these, e.g.
  // {"port", 4100} replaces 3000.
  static Json node(const std::string& state, Json extra = Json::object()) {
    Json j = {{"name", "My App"}, {"slug", "my-app"}, {"port", 3000}, {"state", state}, {"backend", "Running"}};
    j.update(extra);
    return j;
  }

  base::TestDir tmp_;
  paths p_;
  publishOptions opts_;
  // Fixed start time, so the clock only moves through the injected sleep.
  base::Time now_ = base::Time::fromUnix(1'700'000'000);
  std::vector<std::chrono::milliseconds> slept_;
  std::vector<std::string> steps_;  // each policy step's apps, --owner and --owner-label
  // A default Status is success, which counts as the policy step being applied.
  base::Status policy_;
  bool terminal_ = false;
  std::string out_;
};

const std::string dns = "my-app.tail1.ts.net";
const std::string url = "https://" + dns + "/";
const std::string phoneLines =
    "Open it in Zantrobel on your phone, signed in to your own Tailscale account (the first time, choose to use your "
    "own computers, then tap Connect).\n"
    "This address opens in a browser only on a device running the Tailscale app signed in to your own Tailscale "
    "account. A browser on this computer can't open it unless the Tailscale app runs here too.\n";

// Trace: status nth 1 is "starting", then a 500ms sleep. nth 2 is serving with the certificate
// "fetching", then a 1000ms sleep. nth 3 is "ready". The name " My App " is saved trimmed, as
// checked against cfg below.
TEST_F(Publish, NewAppIsServedOnceItsCertificateComes) {
  TestApp app;
  listening(true);
  const Json serving = {{"dnsName", dns}, {"url", url}};
  FakeDaemon d(p_.state, [&](const controlRequest& r, int nth) -> Json {
    if (r.Cmd == "reload") return ok();
    if (nth == 1) return ok({node("starting")});
    Json st = node("serving", serving);
    st["port"] = app.port();
    st["certificate"] = nth < 3 ? "fetching" : "ready";
    return ok({st});
  });
  auto s = publish({"--name", " My App ", "--port", std::to_string(app.port())});
  ASSERT_TRUE(s) << s.error().message() << out_;
  EXPECT_EQ(out_,
            fmt::format("Published My App as \"my-app\" -> 127.0.0.1:{}\n"
                        "\nGetting the HTTPS certificate for {}, which can take up to a minute the first time...\n"
                        "\nServing at {}\n{}",
                        app.port(), url, url, phoneLines));
  // Two polls (one sleep between), then one certificate step.
  EXPECT_THAT(slept_, ElementsAre(500ms, 1000ms));
  // Exactly one reload, then three statuses: publishing asks nothing else of the daemon here.
  EXPECT_THAT(d.cmds(), ElementsAre("reload", "status", "status", "status"));
  auto cfg = LoadConfig(p_.config);
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->Apps.size(), 1u);
  EXPECT_EQ(cfg->Apps[0].Name, "My App");
  EXPECT_EQ(cfg->Apps[0].Port, app.port());
}

// Table-driven: each case gets a fresh config and daemon and publishes a new app with --run. The
// case then checks what is printed after the result line, how many sleeps the wait took, and
// whether the command fails.
TEST_F(Publish, WhatTheNodeNeedsNext) {
  struct Case {
    std::string name;
    // One per "status", the check's after the listener wait first; the last repeats.
    std::vector<Json> statuses;
    std::string tail;  // what follows the first line
    size_t sleeps;
    bool fails = false;
    // Defaults to a reply with no "certs" key.
    Json certs = ok();  // the answer to "certs"
  } cases[] = {
      {"login link",
       {node("starting"), node("starting"), node("needs-login", {{"loginURL", "https://login.example/a"}})},
       "\nLog this app's node in to your tailnet (one time):\n  https://login.example/a\n"
       "\nWARN  my-app key-expiry: once signed in, the node's key expires as your tailnet's key expiry says (180 days "
       "by default), and then it needs a browser sign-in\n"
       "      fix: In the Tailscale admin console, Machines, choose Disable key expiry for my-app, or store an API "
       "credential (zantrobel auth set) and the connector does it\n",
       1},
      {"approval",
       {node("needs-approval")},
       "\nApprove this app's node, my-app, in the Tailscale admin console: "
       "https://login.tailscale.com/admin/machines\n",
       19},
      {"never settles", {node("starting")}, "\nThe node is still starting; run `zantrobel status` in a moment.\n", 19},
      {"not in the node table", {}, "\nThe node is still starting; run `zantrobel status` in a moment.\n", 19},
      {"key that expires",
       {node("serving", {{"dnsName", dns}, {"url", url}, {"keyExpiry", "2031-03-04T12:00:00Z"}})},
       fmt::format("\nServing at {}\n{}", url, phoneLines),
       0},
      {"certificate refused",
       {node("serving", {{"dnsName", dns}, {"url", url}, {"certificate", "failed"}, {"certificateError", "no HTTPS"}})},
       "\nFAIL  my-app certificate: can't get an HTTPS certificate: no HTTPS\n",
       0,
       true},
      // Logged in, but the tailnet refuses the HTTPS port for want of certificates: the node never
      // gets a certificate state of its own, and the daemon's check says why.
      {"up, its HTTPS port refused",
       {node("running", {{"dnsName", dns}})},
       "\nFAIL  my-app certificate: can't get an HTTPS certificate: HTTPS certificates are off\n",
       19,
       true,
       [&] {
         // A node that is running with a DNS name but no certificate state, plus a "certs" map
         // from slug to the reason.
         Json j = ok({node("running", {{"dnsName", dns}})});
         j["certs"] = {{"my-app", "HTTPS certificates are off"}};
         return j;
       }()},
      {"certificate never comes",
       {node("serving", {{"dnsName", dns}, {"url", url}, {"certificate", "fetching"}})},
       fmt::format("\nGetting the HTTPS certificate for {}, which can take up to a minute the first time...\n"
                   "\nWARN  my-app certificate: the node is still getting its HTTPS certificate, and the phone can't "
                   "open the app until it has one\n      fix: Wait a minute, then check again\n",
                   url),
       90},
  };
  TestApp app;
  // The app really listens, but the port probe below is the fake one.
  const std::string port = std::to_string(app.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the output and sleeps, and removes conf, so each case publishes a new app
    // ("Published", not "Updated").
    out_.clear();
    slept_.clear();
    std::filesystem::remove_all(tmp_ / "conf");
    FakeDaemon d(p_.state, [&](const controlRequest& r, int nth) -> Json {
      if (r.Cmd == "reload") return ok();
      if (r.Cmd == "certs") return c.certs;
      if (c.statuses.empty()) return ok();
      // The clamp repeats the last status. For example, with three statuses nth 5 gives index
      // min(5,3)-1 = 2, the needs-login entry. An empty list answers with no node table.
      return ok({c.statuses[std::min<size_t>(nth, c.statuses.size()) - 1]});
    });
    // The connector's copy listens and answers, so the only findings are the node's own.
    listening(true);
    auto s = publish({"--name", "My App", "--port", port, "--run", "sleep 1000"});
    // With --run and no --dir, the command is reported as running in the test's current directory.
    const std::string head = "Published My App as \"my-app\" -> 127.0.0.1:" + port +
                             "\n"
                             "The connector runs `sleep 1000` in " +
                             std::filesystem::current_path().string() +
                             " and starts it again when it stops; its output: zantrobel logs my-app\n";
    if (c.name == "key that expires") {
      // The day is written in local time, so only its shape is fixed here.
      EXPECT_THAT(out_, HasSubstr("WARN  my-app key-expiry: the node's key expires on "));
      EXPECT_THAT(out_, HasSubstr("Disable key expiry for " + dns));
      EXPECT_TRUE(out_.starts_with(head + c.tail)) << out_;
    } else if (c.name == "certificate refused" || c.name == "up, its HTTPS port refused") {
      EXPECT_TRUE(out_.starts_with(head + c.tail)) << out_;
    } else {
      EXPECT_EQ(out_, head + c.tail);
    }
    EXPECT_EQ(slept_.size(), c.sleeps);
    // Failure must match the case's fails flag exactly, in both directions.
    EXPECT_EQ(!s, c.fails);
    if (c.fails) {
      EXPECT_EQ(s.error().message(), "My App is saved in the config, but it fails a check above");
    }
  }
}

// No FakeDaemon and nothing listening (SetUp's probe): the app is still saved, the port check
// fails, the missing connector is explained, and there is no polling at all.
TEST_F(Publish, NoDaemonSavesAndSaysHowToStartIt) {
  auto s = publish({"--name", "My App", "--port", "3000"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "My App is saved in the config, but it fails a check above");
  EXPECT_TRUE(out_.starts_with("Published My App as \"my-app\" -> 127.0.0.1:3000\nFAIL  my-app port-listening: "
                               "nothing is listening"))
      << out_;
  EXPECT_THAT(out_, HasSubstr("\nThe connector isn't running, so nothing is served yet. No connector is running for "
                              "--config " +
                              p_.config));
  // The config keeps the app even though the command failed.
  EXPECT_TRUE(LoadConfig(p_.config)->Find("my-app"));
  EXPECT_TRUE(slept_.empty());
}

// Looked up by --slug, fields that aren't given keep their recorded values. A name of only spaces
// counts as not given, so the second publish changes only the port.
TEST_F(Publish, ARecordedSlugKeepsWhatIsNotGiven) {
  const std::string dir = tmp_.path();
  writeConfig(R"({"apps":[{"name":"Old Name","slug":"notes","port":4100}]})",
              R"({"notes":{"run":"python3 -m http.server $PORT","dir":")" + dir + R"("}})");
  listening(true);
  ASSERT_TRUE(publish({"--slug", "notes", "--name", "New Name"})) << out_;
  auto cfg = LoadConfig(p_.config);
  ASSERT_TRUE(cfg);
  App a = *cfg->Find("notes");
  EXPECT_EQ((std::tuple{a.Name, a.Port, a.Run, a.Dir}),
            (std::tuple{"New Name", 4100, "python3 -m http.server $PORT", dir}));
  EXPECT_TRUE(out_.starts_with("Updated New Name as \"notes\" -> 127.0.0.1:4100\n")) << out_;

  ASSERT_TRUE(publish({"--slug", "notes", "--port", "4200", "--name", "  "})) << out_;
  a = *LoadConfig(p_.config)->Find("notes");
  EXPECT_EQ((std::tuple{a.Name, a.Port, a.Run, a.Dir}),
            (std::tuple{"New Name", 4200, "python3 -m http.server $PORT", dir}));
}

// Each case must fail, leave both files byte-for-byte unchanged and print no "Published". Notes is
// shareable on 4100 and runs a command; Other App holds 4300.
TEST_F(Publish, RefusalsSaveNothing) {
  const std::string dir = tmp_.path();
  const std::string config =
      R"({"apps":[{"name":"Notes","slug":"notes","port":4100,"shareable":true},{"name":"Other App","slug":"other","port":4300}]})";
  const std::string commands = R"({"notes":{"run":"sleep 1000","dir":")" + dir + R"("}})";
  struct Case {
    Args args;
    bool terminal;
    std::string err;
  } cases[] = {
      {{"--name", "Fresh"}, false, "--port is required for a new app; to change an existing one, pass its --slug"},
      {{"--name", "other app"},
       false,
       "--port is required for a new app; to change an existing one, pass its --slug (\"Other App\" is published as "
       "other)"},
      {{"--name", "Fresh", "--port", "4300"},
       false,
       "Other App is already published on port 4300, as other. To rename or update it, publish with --slug other; "
       "another app needs a port of its own"},
      {{"--slug", "notes", "--run", "sleep 2000"},
       false,
       "Notes is shareable, so the command that runs it can only be changed in a terminal: zantrobel publish --slug "
       "notes --run '<command>'"},
      {{"--slug", "notes", "--run="},
       false,
       "Notes is shareable, so the command that runs it can only be changed in a terminal: zantrobel publish --slug "
       "notes --run '<command>'"},
      {{"--slug", "notes", "--port", "4101"},
       false,
       "Notes is shareable, so its port can only be changed in a terminal: zantrobel publish --slug notes --port 4101"},
      {{"--slug", "notes", "--port", "4300"},
       true,
       "Other App is already published on port 4300, as other. To rename or update it, publish with --slug other; "
       "another app needs a port of its own"},
      {{"--name", "Fresh", "--port", "4400", "--owner", "sam@example.com"},
       false,
       "--owner and --owner-label record the first owner, with --shareable; `zantrobel setup-sharing --owner` "
       "changes a recorded one"},
      {{"--name", "Fresh", "--port", "4400", "--shareable"},
       true,
       "sharing isn't set up: run `zantrobel auth set`, then `zantrobel publish --slug fresh --shareable` in a "
       "terminal"},
      {{"--name", "Fresh", "--port", "4300", "--shareable"},
       true,
       "Other App is already published on port 4300, as other. To rename or update it, publish with --slug other; "
       "another app needs a port of its own"},
      {{"--name", "Fresh", "--port", "70000"}, false, "port 70000 is out of range"},
      {{"--name", "Fresh", "--port", "4294967297"}, false, "port 4294967297 is out of range"},  // not port 1
      {{"--name", "Fresh", "--port", "4400", "--dir", "/"},
       false,
       "--dir is where the app's command runs, and it has none: give one with --run"},
  };
  writeConfig(config, commands);
  const std::string before = files();
  for (const auto& c : cases) {
    // args[1] is the first flag's value, which is enough to tell the cases apart.
    SCOPED_TRACE(c.args[1]);
    // Some refusals depend on whether the command runs in a terminal, so each case sets it.
    terminal_ = c.terminal;
    out_.clear();
    auto s = publish(c.args);
    ASSERT_FALSE(s) << out_;
    EXPECT_THAT(s.error().message(), HasSubstr(c.err));
    EXPECT_EQ(files(), before);
    EXPECT_EQ(out_.find("Published"), std::string::npos) << out_;
  }
}

// In a terminal the shareable app's port may change. make-shareable then fails, yet the config is
// already saved with port 4101 and shareable still true.
TEST_F(Publish, AShareableAppStaysShareable) {
  const std::string dir = tmp_.path();
  writeConfig(R"({"owner":"sam@example.com","apps":[{"name":"Notes","slug":"notes","port":4100,"shareable":true}]})",
              R"({"notes":{"run":"sleep 1000","dir":")" + dir + R"("}})");
  terminal_ = true;
  listening(true);
  FakeDaemon d(p_.state, [&](const controlRequest& r, int) -> Json {
    if (r.Cmd == "make-shareable") return {{"ok", false}, {"error", "no node is running for \"notes\""}};
    return ok();
  });
  auto s = publish({"--slug", "notes", "--port", "4101"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "saved, but making the node shareable failed: no node is running for \"notes\"");
  EXPECT_TRUE(out_.starts_with("Guests you invite to Notes will reach whatever listens on 127.0.0.1:4101, which the "
                               "connector starts with `sleep 1000` in " +
                               dir + ".\nUpdated Notes as \"notes\" -> 127.0.0.1:4101\n"))
      << out_;
  App a = *LoadConfig(p_.config)->Find("notes");
  EXPECT_TRUE(a.Shareable);
  EXPECT_EQ(a.Port, 4101);
  // The daemon gets reload, one status, then make-shareable.
  EXPECT_THAT(d.cmds(), ElementsAre("reload", "status", "make-shareable"));
}

// Three outcomes of the policy step, with notes' Wiki already shareable and an owner recorded in
// the config.
TEST_F(Publish, ShareableRunsThePolicyStepFirst) {
  writeConfig(R"({"owner":"sam@example.com","apps":[{"name":"Wiki","slug":"wiki","port":4200,"shareable":true}]})");
  terminal_ = true;
  // Declined: nothing saved, a normal end.
  const std::string before = files();
  policy_ = base::fail(errNotConfirmed());
  // A declined step returns success and saves nothing; only the guest notice is printed.
  ASSERT_TRUE(publish({"--name", "Fresh", "--port", "4400", "--shareable"}));
  EXPECT_EQ(out_, "Guests you invite to Fresh will reach whatever listens on 127.0.0.1:4400.\n");
  EXPECT_EQ(files(), before);
  // Any other failure of the step ends the command, still with nothing saved.
  out_.clear();
  policy_ = base::fail("no device in this tailnet belongs to sam@example.com, so nothing changed");
  auto refused = publish({"--name", "Fresh", "--port", "4400", "--shareable"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no device in this tailnet belongs to sam@example.com, so nothing changed");
  EXPECT_EQ(files(), before);

  // Applied: the node isn't a tagged one yet, and the daemon can't convert it in this build.
  out_.clear();
  policy_ = {};
  FakeDaemon d(p_.state, [&](const controlRequest& r, int) -> Json {
    if (r.Cmd == "make-shareable") return {{"ok", false}, {"error", "sharing isn't available in this build"}};
    return ok({node("needs-login", {{"slug", "fresh"}, {"backend", "NeedsLogin"}})});
  });
  auto s = publish({"--name", "Fresh", "--port", "4400", "--shareable"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "saved, but making the node shareable failed: sharing isn't available in this build");
  EXPECT_TRUE(out_.starts_with("Guests you invite to Fresh will reach whatever listens on 127.0.0.1:4400.\n\nMaking "
                               "fresh shareable: replacing its node with one tagged tag:zantrobel-app-fresh (same "
                               "name) and logging it in, which can take up to 90 seconds.\nPublished Fresh as "
                               "\"fresh\" -> 127.0.0.1:4400\n"))
      << out_;
  // Each run passes the new slug plus the already shareable wiki, with empty --owner and
  // --owner-label since none were given.
  EXPECT_THAT(steps_, ElementsAre("fresh,wiki||", "fresh,wiki||", "fresh,wiki||"));
  EXPECT_TRUE(LoadConfig(p_.config)->Find("fresh")->Shareable);
  // Here status comes before reload.
  EXPECT_THAT(d.cmds(), ElementsAre("status", "reload", "make-shareable"));
}

// apps is captured by reference and changed between calls; the script copies it into each reply.
TEST_F(Publish, RunsTaggedWantsARunningNodeWithItsAppTag) {
  Json apps = Json::array();
  FakeDaemon d(p_.state, [&](const controlRequest&, int) -> Json { return ok({apps.begin(), apps.end()}); });
  // No node table: false.
  EXPECT_FALSE(runsTagged(p_, "fresh"));
  apps = {node("serving", {{"slug", "fresh"}, {"tags", {"tag:zantrobel-app-fresh"}}, {"backend", "Starting"}}),
          node("serving", {{"slug", "fresh"}, {"tags", {"tag:zantrobel-app-fresh"}}})};
  // The first entry for the slug has backend Starting, so the second, running one is never looked
  // at.
  EXPECT_FALSE(runsTagged(p_, "fresh"));  // the first status of the slug counts
  apps = {node("serving", {{"slug", "fresh"}, {"tags", {"tag:zantrobel-app-other"}}})};
  // The tag names another app: false.
  EXPECT_FALSE(runsTagged(p_, "fresh"));
  apps = {node("serving", {{"slug", "fresh"}, {"tags", {"tag:zantrobel-app-fresh"}}})};
  EXPECT_TRUE(runsTagged(p_, "fresh"));
}

// Dropping a command with --run= only warns while a daemon runs. Without one, SetUp's probe sees
// nothing listening and the same change fails.
TEST_F(Publish, DroppingTheCommandWarnsWhileTheDaemonRuns) {
  const std::string dir = tmp_.path();
  auto record = [&] {
    writeConfig(R"({"apps":[{"name":"Notes","slug":"notes","port":4100}]})",
                R"({"notes":{"run":"sleep 1000","dir":")" + dir + R"("}})");
  };
  // Rewrites both files, so the second publish starts from the same recorded command.
  record();
  {
    FakeDaemon d(p_.state, [](const controlRequest&, int) { return ok(); });
    auto s = publish({"--slug", "notes", "--run="});
    ASSERT_TRUE(s) << s.error().message() << out_;
    EXPECT_THAT(out_,
                HasSubstr("WARN  notes port-listening: the connector no longer runs Notes's command, so nothing "
                          "listens on 127.0.0.1:4100\n      fix: Start Notes, or have the connector run it again: "
                          "zantrobel publish --slug notes --run '<command>'\n"));
    // The empty --run= is saved as no command.
    EXPECT_EQ(LoadConfig(p_.config)->Find("notes")->Run, "");
  }
  record();
  out_.clear();
  auto s = publish({"--slug", "notes", "--run="});
  ASSERT_FALSE(s);
  EXPECT_THAT(out_, HasSubstr("FAIL  notes port-listening: nothing is listening"));
}

// A daemon error after the config is written becomes the command's error. The output stops at the
// result lines, and the app stays saved.
TEST_F(Publish, ErrorsAfterTheChangeComeAfterTheResult) {
  struct Case {
    std::string name;
    FakeDaemon::Script script;
    std::string err;
  } cases[] = {
      {"reload fails",
       [](const controlRequest& r, int) -> Json {
         if (r.Cmd == "reload") return {{"ok", false}, {"error", "reload went wrong"}};
         return ok();
       },
       "reload went wrong"},
      {"status fails while polling",
       [](const controlRequest& r, int) -> Json {
         if (r.Cmd == "status") return {{"ok", false}, {"error", "status went wrong"}};
         return ok();
       },
       "status went wrong"},
  };
  // Something listens, so the daemon's error is the only failure.
  listening(true);
  TestApp app;
  const std::string port = std::to_string(app.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    std::filesystem::remove_all(tmp_ / "conf");
    FakeDaemon d(p_.state, c.script);
    auto s = publish({"--name", "My App", "--port", port, "--run", "sleep 1000"});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.err);
    // The result, and nothing about the node after it.
    EXPECT_EQ(out_, "Published My App as \"my-app\" -> 127.0.0.1:" + port + "\nThe connector runs `sleep 1000` in " +
                        std::filesystem::current_path().string() +
                        " and starts it again when it stops; its output: zantrobel logs my-app\n");
    EXPECT_TRUE(LoadConfig(p_.config)->Find("my-app"));
  }
}

// Every status request fails, so the wait keeps the node passed in, whose certificate is still
// "fetching". It announces waiting once, sleeps 1000ms once and leaves one certificate warning.
TEST_F(Publish, TheCertificateWaitKeepsTheLastGoodStatus) {
  FakeDaemon d(p_.state, [](const controlRequest& r, int) -> Json {
    if (r.Cmd == "status") return {{"ok", false}, {"error", "gone"}};
    return ok();
  });
  publishResult res;
  res.App = App{.Name = "My App", .Slug = "my-app", .Port = 3000};
  res.State = nodeState::serving;
  res.node = node("serving", {{"dnsName", dns}, {"certificate", "fetching"}});
  int waiting = 0;
  waitCertificate(
      p_, res, [&] { ++waiting; }, opts_);
  EXPECT_EQ(waiting, 1);
  EXPECT_THAT(slept_, ElementsAre(1000ms));
  ASSERT_EQ(res.Problems.size(), 1u);
  EXPECT_EQ((std::pair{res.Problems[0].ID, res.Problems[0].Status}),
            (std::pair<std::string, checkStatus>{"certificate", checkStatus::warn}));

  // A node that isn't serving isn't waited for.
  res.Problems.clear();
  // Only a serving node is waited for: waiting stays at 1 and nothing is added.
  res.State = nodeState::needsLogin;
  waitCertificate(
      p_, res, [&] { ++waiting; }, opts_);
  EXPECT_EQ(waiting, 1);
  EXPECT_TRUE(res.Problems.empty());
}

// Notes and Blog share port 4100 and only Notes runs a command; Shop has 4200.
TEST(PortTaken, ClashesWithOtherApps) {
  Config cfg;
  cfg.Apps = {{.Name = "Notes", .Slug = "notes", .Port = 4100, .Run = "serve", .Dir = "/srv"},
              {.Name = "Blog", .Slug = "blog", .Port = 4100},
              {.Name = "Shop", .Slug = "shop", .Port = 4200}};
  struct Case {
    App app;
    std::string err;  // empty: no clash
    bool running = false;
  } cases[] = {
      {{.Name = "New", .Slug = "new", .Port = 4200},
       "Shop is already published on port 4200, as shop. To rename or update it, publish with --slug shop; another "
       "app needs a port of its own"},
      {{.Name = "New", .Slug = "new", .Port = 4300}, ""},
      // Moving to a taken port clashes with whatever is there.
      {{.Name = "Shop", .Slug = "shop", .Port = 4100},
       "Notes is already published on port 4100, as notes. To rename or update it, publish with --slug notes; "
       "another app needs a port of its own"},
      // On its own port only two commands clash.
      {{.Name = "Blog", .Slug = "blog", .Port = 4100}, ""},
      {{.Name = "Blog", .Slug = "blog", .Port = 4100, .Run = "serve", .Dir = "/srv"},
       "Notes (notes) is on port 4100 too and the connector runs its command, so it would start two apps on one "
       "port. Give this app a port of its own, or stop the other's command: zantrobel publish --slug notes --run=",
       true},
      {{.Name = "Notes", .Slug = "notes", .Port = 4100, .Run = "other", .Dir = "/srv"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app.Slug + ":" + std::to_string(c.app.Port));
    auto s = portTaken(cfg, c.app);
    if (c.err.empty()) {
      EXPECT_TRUE(s);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.err);
    // The error must be a portTakenError, whose running flag is set only in the case about two
    // commands.
    const auto* e = base::as<portTakenError>(s.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->running, c.running);
  }
  auto s = portTaken(cfg, {.Name = "New", .Slug = "new", .Port = 4200});
  // message(true) gives the other wording, with the slug quoted after "publish with slug".
  EXPECT_THAT(base::as<portTakenError>(s.error())->message(true), HasSubstr("publish with slug \"shop\";"));
}

// checkRetired reads sharing.json in the state directory. Guests marked removed and claimed
// invites don't block the slug. A guest not yet removed, or a sent invite for it, does. Unreadable
// JSON is reported by file name.
TEST_F(Publish, FormerGuestsHoldTheirSlug) {
  struct Case {
    std::string sharing;  // empty: no file
    std::string err;
  } cases[] = {
      {"", ""},
      {R"({"guests":[{"deviceId":"n1","app":"notes","removedAt":"2024-01-01T00:00:00Z"}],"invites":[{"app":"notes","state":"claimed"}]})",
       ""},
      {R"({"guests":[{"deviceId":"n1","app":"notes"}]})",
       "the connector hasn't removed notes's earlier guests yet. Start it (or wait for it) and run this again"},
      {R"({"invites":[{"app":"blog","state":"sent"},{"app":"notes","state":"sent"}]})",
       "the connector hasn't removed notes's earlier guests yet. Start it (or wait for it) and run this again"},
      {"{not json", "sharing.json"},
  };
  const std::string sharing = p_.state + "/sharing.json";
  ::mkdir(p_.state.c_str(), 0700);
  writeConfig(R"({"apps":[]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sharing);
    std::filesystem::remove(sharing);
    if (!c.sharing.empty()) std::ofstream(sharing) << c.sharing;
    auto s = checkRetired(p_, "notes");
    if (c.err.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), HasSubstr(c.err));
    }
  }
  // Without a configuration file there is nothing to inherit.
  std::ofstream(sharing) << R"({"guests":[{"deviceId":"n1","app":"notes"}]})";
  std::filesystem::remove(p_.config);
  // A guest still listed doesn't block the slug when no config exists.
  EXPECT_TRUE(checkRetired(p_, "notes"));
  // A publish of that slug is refused before anything is saved.
  writeConfig(R"({"apps":[]})");
  auto s = publish({"--name", "Notes", "--port", "4100"});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("hasn't removed notes's earlier guests"));
  // The publish is refused before either file is written.
  EXPECT_EQ(files(), std::string(R"({"apps":[]})") + "|");
}

// Keys whose value is empty are left out; "replaced" and "daemonRunning" always appear.
TEST(PublishResult, JSONLeavesOutWhatIsEmpty) {
  publishResult r;
  r.App = App{.Name = "A", .Slug = "a", .Port = 1};
  r.node = Json::object();
  EXPECT_EQ(base::encodeCompact(r.toJSON()),
            R"({"app":{"name":"A","slug":"a","port":1},"replaced":false,"daemonRunning":false})");
  r.Problems.push_back({"x", "", checkStatus::warn, "m"});
  r.State = nodeState::serving;
  r.URL = "https://a/";
  EXPECT_EQ(
      base::encodeCompact(r.toJSON()),
      R"({"app":{"name":"A","slug":"a","port":1},"replaced":false,"problems":[{"id":"x","status":"warn","message":"m"}],"daemonRunning":false,"state":"serving","url":"https://a/"})");
}

}  // namespace
}  // namespace connector
