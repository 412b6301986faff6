/*
 * Tests for the app node's serving loop, certificate keeper, listen-failure text and manifest
 * fetching, mostly driven through a scripted node. The NodeServing fixture holds per-port listen
 * scripts, certificate answers, a refusal error and a port map. Each ScriptedNode the node's
 * factory builds gets a copy of them, and the node runs with millisecond waits so retries and
 * back-offs finish within a test. Each listen and certificate call is time-stamped under the
 * fake's mutex; tests wait on those records or on counted log lines, then check pauses, log text
 * and the status JSON. The other tests build factory-less nodes, or a temporary process tree, and
 * call the methods directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "connector/serving/node.hpp"
#include "connector/serving/node_testing.hpp"
#include "internal/base/log.hpp"
#include "internal/base/testdir.hpp"
#include "internal/httpx/testca.hpp"
#include "internal/tailnet/fake_node.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A running node whose listens and certificate checks follow a script; each call is timed.
struct ScriptedNode : tailnet::FakeNode {
  // Guards the scripts and the time records, since the node's threads call in while the test reads
  // them.
  std::mutex mu;
  // Per port: true hands out a listener that is closed at once (serving ends), false fails.
  std::map<int, std::deque<bool>> listens;
  // When each listen on each port was asked for, in call order; gaps() turns these into pauses.
  std::map<int, std::vector<Clock::time_point>> listenAt;
  std::deque<std::string> certs;  // "" succeeds; the last answer repeats
  // When each certificate fetch was asked for, in call order.
  std::vector<Clock::time_point> certAt;
  std::optional<base::Error> refusal;  // what a failed listen answers; HTTPS being off when none
  std::map<int, int> moved;            // the ports it serves elsewhere, as the stand-in does for a user

  base::Result<tailnet::Status> status(const base::Context&) override { return running(); }
  // Answers the port's mapping from moved, or the port itself when it isn't moved.
  int servedPort(int port) const override {
    auto it = moved.find(port);
    return it == moved.end() ? port : it->second;
  }
  // Records the call time and takes the port's next scripted answer; a port with no script always
  // fails. On success it binds a real loopback listener on an ephemeral port and closes it before
  // returning, so serving on it ends at once and the loop goes round again.
  base::Result<std::unique_ptr<httpx::Listener>> listenTLS(const base::Context&, int port) override {
    bool ok;
    {
      std::lock_guard lock(mu);
      listenAt[port].push_back(Clock::now());
      auto& script = listens[port];
      ok = script.empty() ? false : script.front();
      // Pops only while more than one answer remains, so the last answer repeats forever: {false,
      // true, false} answers false, true, false, false, and so on.
      if (!script.empty() && script.size() > 1) script.pop_front();
    }
    // With no scripted refusal, a failed listen returns the default text that the tests later look
    // for in the log and the status.
    if (!ok) return base::fail(refusal.value_or(base::Error("this tailnet does not have HTTPS certificates enabled")));
    auto ln = httpx::Listener::listenTCP("127.0.0.1:0");
    if (!ln) return base::fail(ln.error());
    (*ln)->close();
    return ln;
  }
  // Follows the same script rule as listens: the front answer, with the last one repeating. An
  // empty answer succeeds with a dummy pair; any other text becomes the failure message.
  base::Result<tailnet::CertPair> certPair(const base::Context&, std::string_view) override {
    std::lock_guard lock(mu);
    certAt.push_back(Clock::now());
    std::string answer = certs.empty() ? "" : certs.front();
    if (certs.size() > 1) certs.pop_front();
    if (!answer.empty()) return base::fail(answer);
    return tailnet::CertPair{"cert", "key"};
  }
};

class NodeServing : public ::testing::Test {
 protected:
  // Collects every log line under logMu_, because the node logs from its own threads.
  void SetUp() override {
    base::setLogOutput([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    });
  }
  void TearDown() override {
    // Closes the node while the sink capturing this fixture is still installed, and only then
    // detaches the sink.
    if (node_) node_->close();
    base::setLogOutput(nullptr);
  }

  // Builds and starts a node from the fixture's current scripts. Set listens, certs, refusal and
  // moved before calling, since the factory copies them into each fake it makes.
  appNode& start(devOptions dev = {}) {
    App a;
    a.Name = "Notes";
    a.Slug = "notes";
    a.Port = 1;  // nothing answers there: the manifest fetch fails at once
    nodeOptions opts;
    // These waits give serve pauses of 40, 80, then 120 ms, and certificate retries of 30 ms
    // rising to at most 60 ms, which the timing tests check.
    opts.wait.pollRunning = opts.wait.pollOther = 5ms;
    opts.wait.serveRetryStep = 40ms;
    opts.wait.serveRetryMax = 120ms;
    opts.wait.certRetry = 30ms;
    opts.wait.certRetryMax = 60ms;
    node_ = std::make_unique<appNode>(
        a, dir_.path(), dev,
        [this]() -> std::unique_ptr<tailnet::Node> {
          // The fake gets its own copy of the scripts. fake_ is a non-owning pointer to the newest
          // fake and stays valid while node_ holds it.
          auto s = std::make_unique<ScriptedNode>();
          std::lock_guard lock(s->mu);
          s->listens = listens;
          s->certs = certs;
          s->refusal = refusal;
          s->moved = moved;
          fake_ = s.get();
          return s;
        },
        std::move(opts));
    EXPECT_TRUE(node_->start());
    return *node_;
  }
  // Flushes pending log output first, then counts occurrences of s. Overlapping matches count too,
  // because each search restarts one past the last match.
  size_t count(const std::string& s) {
    base::flushLog();
    std::lock_guard lock(logMu_);
    size_t n = 0;
    for (size_t p = log_.find(s); p != std::string::npos; p = log_.find(s, p + 1)) ++n;
    return n;
  }
  // Polls up to 1000 times at 5 ms, about five seconds in all, then fails the test if the
  // predicate still doesn't hold.
  void waitFor(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(pred());
  }
  // The pauses between the recorded calls.
  static std::vector<std::chrono::milliseconds> gaps(const std::vector<Clock::time_point>& at) {
    // Returns one pause fewer than there are calls, each truncated to whole milliseconds; fewer
    // than two calls give no pauses.
    std::vector<std::chrono::milliseconds> out;
    for (size_t i = 1; i < at.size(); ++i)
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]));
    return out;
  }

  // The scripts a test sets before start(); ScriptedNode's members describe how each one is
  // answered.
  std::map<int, std::deque<bool>> listens;
  std::deque<std::string> certs;
  std::optional<base::Error> refusal;
  std::map<int, int> moved;
  base::TestDir dir_;
  std::unique_ptr<appNode> node_;
  ScriptedNode* fake_ = nullptr;
  std::mutex logMu_;
  std::string log_;
};

TEST_F(NodeServing, AServeLoopWaitsLongerWithEachFailureOfTheNodesLife) {
  // Failed, served (and ended at once), failed, failed: a good listen doesn't reset the count.
  listens[443] = {false, true, false, false};
  appNode& n = start();
  // Six listens are needed for the five pauses checked below.
  waitFor([&] {
    std::lock_guard lock(fake_->mu);
    return fake_->listenAt[443].size() >= 6;
  });
  std::vector<Clock::time_point> at;
  {
    std::lock_guard lock(fake_->mu);
    at = fake_->listenAt[443];
  }
  auto g = gaps(at);
  // Each round adds one 40 ms step, capped at 120 ms: a failure gives 40, the served-then-ended
  // listen 80, then 120 from there on. The good listen in between doesn't start the count over at
  // 40.
  const std::chrono::milliseconds want[] = {40ms, 80ms, 120ms, 120ms, 120ms};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_GE(g[i], want[i]) << "pause " << i;
    // The 400 ms slack above each expected pause absorbs scheduling delay.
    EXPECT_LT(g[i], want[i] + 400ms) << "pause " << i;
  }
  // The script ends in false, so the status keeps the last failure's text, which is the default
  // refusal.
  EXPECT_EQ(n.status().toJSON()["error"], "this tailnet does not have HTTPS certificates enabled");
  // Calls 1, 3, 4 and 5 all fail on 443, so there are at least four such lines.
  EXPECT_GE(count("[notes] can't serve :443 yet: this tailnet does not have HTTPS certificates enabled"), 4u);
  // The one successful listen logs its serving line once, even though serving ends straight away.
  EXPECT_EQ(count("[notes] serving https://notes.example.ts.net/ -> http://127.0.0.1:1"), 1u);
  // The admin port's failures never reach the status's error.
  EXPECT_GE(count("[notes] can't serve :8443 yet: "), 1u);
}

// The command name the kernel gives this test process, as the process tables show it.
std::string ownName() {
  // Reads the first line of /proc/self/comm; getline drops the trailing newline, leaving the bare
  // name.
  std::ifstream f("/proc/self/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

// Binding a second time to an address this process already holds yields a real address-in-use
// error to script as the refusal, while taken keeps the address held.
TEST_F(NodeServing, ALogLineOfATakenAddressNamesItsHolder) {
  auto taken = httpx::Listener::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string addr = (*taken)->address();
  auto again = httpx::Listener::listenTCP(addr);
  ASSERT_FALSE(again);
  refusal = again.error();
  listens[443] = {false};
  appNode& n = start();
  // The log line appends the holder, which is this process itself: its pid and command name on the
  // taken address.
  const std::string line =
      fmt::format("[notes] can't serve :443 yet: listen tcp {}: address already in use; held by pid {} ({}) on {}",
                  addr, ::getpid(), ownName(), addr);
  waitFor([&] { return count(line) >= 1; });
  // The status keeps the failure as it was.
  EXPECT_EQ(n.status().toJSON()["error"], fmt::format("listen tcp {}: address already in use", addr));
}

TEST(ListenFailureText, OnlyATakenAddressGetsItsHolders) {
  // listenFailureText is pointed at a temporary tree laid out like /proc, so the holders are
  // whatever the table and descriptor links below describe.
  base::TestDir proc{"ztproc"};
  ASSERT_EQ(::mkdir((proc / "net").c_str(), 0755), 0);
  // 127.77.0.1:443 listened on by a socket no descriptor we can read names (another user's), and
  // every address of 443 by pid 42; 127.77.0.2:443 and 127.77.0.1:8443 don't keep the address.
  std::ofstream(proc / "net/tcp")
      << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
         "   0: 01004D7F:01BB 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 900 1\n"
         "   1: 00000000:01BB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 901 1\n"
         "   2: 02004D7F:01BB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 902 1\n"
         "   3: 01004D7F:20FB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 903 1\n";
  ASSERT_EQ(::mkdir((proc / "42").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((proc / "42/fd").c_str(), 0755), 0);
  std::ofstream(proc / "42/comm") << "nginx\n";
  // A descriptor link of the form socket:[inode] ties pid 42 to the table row with inode 901. Row
  // 900 has no such link anywhere, so its holder is reported as one this user can't see.
  ASSERT_EQ(::symlink("socket:[901]", (proc / "42/fd/3").c_str()), 0);

  const base::Error inUse = base::sysError("listen tcp", "127.77.0.1:443", EADDRINUSE);
  // Each matching row adds its own "; held by" clause, in table order.
  EXPECT_EQ(listenFailureText(inUse, proc.path()),
            "listen tcp 127.77.0.1:443: address already in use; held by a process this user can't see on "
            "127.77.0.1:443; held by pid 42 (nginx) on 0.0.0.0:443");
  struct Case {
    const char* what;
    base::Error err;
  } unchanged[] = {
      {"another failure", base::sysError("listen tcp", "127.77.0.1:443", EACCES)},
      {"nothing listens there now", base::sysError("listen tcp", "127.77.0.9:80", EADDRINUSE)},
      {"no address in the text", base::sysError("bind", "", EADDRINUSE)},
  };
  // Each of these gives the error's message back unchanged.
  for (const auto& c : unchanged) EXPECT_EQ(listenFailureText(c.err, proc.path()), c.err.message()) << c.what;
}

// A port the node serves elsewhere is where the status and the log send people; the others keep
// their usual addresses.
TEST_F(NodeServing, APortServedElsewhereIsTheOneItsAddressNames) {
  // Each case moves ports through moved. The URL, the serving line and the admin line must name
  // the port actually served, with a note whenever it differs from the usual one.
  struct Case {
    std::map<int, int> moved;
    std::string url, serving, admin;
  } cases[] = {
      {{},
       "https://notes.example.ts.net/",
       "[notes] serving https://notes.example.ts.net/ -> http://127.0.0.1:1\n",
       "[notes] admin API on https://notes.example.ts.net:8443/\n"},
      {{{443, 10443}},
       "https://notes.example.ts.net:10443/",
       "[notes] serving https://notes.example.ts.net:10443/ -> http://127.0.0.1:1 (port 443 is served on 10443: "
       "this process may not listen on it)\n",
       "[notes] admin API on https://notes.example.ts.net:8443/\n"},
      // A node library that would move the admin port too.
      {{{443, 10443}, {8443, 18443}},
       "https://notes.example.ts.net:10443/",
       "[notes] serving https://notes.example.ts.net:10443/ -> http://127.0.0.1:1 (port 443 is served on 10443: "
       "this process may not listen on it)\n",
       "[notes] admin API on https://notes.example.ts.net:18443/ (port 8443 is served on 18443: this process may "
       "not listen on it)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Both ports serve once and then fail, so each address is logged exactly once.
    listens[443] = listens[8443] = {true, false};
    moved = c.moved;
    appNode& n = start();
    waitFor([&] { return count(c.serving) == 1 && count(c.admin) == 1; });
    // Served once, then failing: the node still runs, and its address stays where it was served.
    EXPECT_EQ(n.status().toJSON()["url"], c.url);
    // Closes and drops the node and clears the log under its lock, so the next case starts with no
    // node and zero counts.
    node_->close();
    node_.reset();
    std::lock_guard lock(logMu_);
    log_.clear();
  }
}

TEST_F(NodeServing, TheKeeperRecordsEachNewOutcomeOnceAndBacksOff) {
  listens[443] = {true, false};
  // Two identical failures, then a different one, then success; the trailing empty answers keep
  // repeating as success.
  certs = {"no certificate yet", "no certificate yet", "the CA is down", "", ""};
  appNode& n = start();
  waitFor([&] { return count("[notes] HTTPS certificate ready") == 1; });
  // The repeated "no certificate yet" is logged once, because only a change of outcome writes a
  // line.
  EXPECT_EQ(count("[notes] can't get its HTTPS certificate: no certificate yet"), 1u);
  EXPECT_EQ(count("[notes] can't get its HTTPS certificate: the CA is down"), 1u);
  EXPECT_EQ(n.status().toJSON()["certificate"], "ready");
  EXPECT_FALSE(n.status().toJSON().contains("certificateError"));
  std::vector<Clock::time_point> at;
  {
    std::lock_guard lock(fake_->mu);
    at = fake_->certAt;
  }
  ASSERT_EQ(at.size(), 4u);  // the success waits its 12 hours
  auto g = gaps(at);
  // Pauses start at certRetry (30 ms) and double, capped at certRetryMax (60 ms): 30, 60, then 60
  // instead of 120.
  EXPECT_GE(g[0], 30ms);
  EXPECT_GE(g[1], 60ms);
  EXPECT_GE(g[2], 60ms);  // doubled, but no more than the most
  EXPECT_LT(g[2], 120ms);

  // A check from outside (the "certs" command) records its own outcome the same way.
  n.noteCertificate("expired");
  // A second identical outcome adds no line.
  n.noteCertificate("expired");
  EXPECT_EQ(count("[notes] can't get its HTTPS certificate: expired"), 1u);
  EXPECT_EQ(n.status().toJSON()["certificate"], "failed");
  EXPECT_EQ(n.status().toJSON()["certificateError"], "expired");
}

TEST(NodeCertificate, NothingIsRecordedBeforeItIsWantedAndTheDevelopmentCertificateMustNameTheNode) {
  base::TestDir dir;
  // Discards the log lines of these nodes.
  base::setLogOutput([](std::string_view) {});
  App a;
  a.Name = "Notes";
  a.Slug = "notes";
  a.Port = 4000;
  appNode bare(a, dir.path(), devOptions{}, nullptr);
  // With no factory and no status yet, the node has no DNS name to check a certificate against.
  EXPECT_EQ(bare.checkCertificate(base::Context::background()).error().message(), "the node has no MagicDNS name yet");
  // An outcome noted before any certificate is wanted leaves no certificate member in the status.
  bare.noteCertificate("refused");
  EXPECT_FALSE(bare.status().toJSON().contains("certificate"));

  // Each case signs a leaf for a name with a test CA and hands it in as the development
  // certificate. An exact name or a covering wildcard passes; another host's name fails x509 name
  // checking.
  httpx::TestCA ca;
  struct Case {
    std::string certName;
    std::string want;
  } cases[] = {
      {"notes.example.ts.net", ""},
      {"*.example.ts.net", ""},
      {"other.example.ts.net", "x509: certificate is not valid for notes.example.ts.net"},
  };
  for (const auto& c : cases) {
    auto pair = ca.leaf(c.certName);
    devOptions dev;
    dev.TLSCert = TLSPair{pair.certPEM, pair.keyPEM};
    appNode n(a, dir.path(), dev, nullptr);
    // running() gives the node the DNS name notes.example.ts.net, which checkCertificate compares
    // the certificate against.
    n.applyStatus(running());
    auto s = n.checkCertificate(base::Context::background());
    EXPECT_EQ(s ? "" : s.error().message(), c.want) << c.certName;
  }
  devOptions broken;
  broken.TLSCert = TLSPair{"not a certificate", "x"};
  appNode n(a, dir.path(), broken, nullptr);
  n.applyStatus(running());
  // A PEM that doesn't parse also fails the check.
  EXPECT_FALSE(n.checkCertificate(base::Context::background()));
  base::setLogOutput(nullptr);
}

TEST(NodeManifest, AFailedFetchIsTriedAgainOnlyWhenAskedAfterThirtySeconds) {
  base::TestDir dir;
  std::mutex mu;
  std::string log;
  base::setLogOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    log += line;
  });
  // Counts the page-read failures logged so far; each failed fetch logs one.
  auto fetches = [&] {
    base::flushLog();
    std::lock_guard lock(mu);
    size_t n = 0;
    for (size_t p = log.find("couldn't read the app's page"); p != std::string::npos;
         p = log.find("couldn't read the app's page", p + 1))
      ++n;
    return n;
  };
  // A port nobody listens on.
  auto ln = httpx::Listener::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  App a;
  a.Name = "Notes";
  a.Slug = "notes";
  // Uses the port of a listener that was bound and then closed, so connecting to it is refused and
  // the fetch fails.
  a.Port = std::stoi((*ln)->address().substr((*ln)->address().rfind(':') + 1));
  (*ln)->close();
  base::Time t = base::parseRFC3339("2026-12-15T10:00:00Z").value();
  // The node's clock reads t through the reference, so the test moves time by reassigning t.
  appNode n(a, dir.path(), devOptions{}, nullptr, {.now = [&] { return t; }});

  // A failed fetch still yields a manifest built from the app's name and slug, with nothing taken
  // from the page.
  SiteManifest plain{"Notes", "notes", std::nullopt, std::nullopt, 1};
  EXPECT_EQ(n.siteManifest(), plain);
  EXPECT_EQ(fetches(), 1u);
  // Ten seconds on, the earlier failure is reused without a new fetch.
  t = t.add(std::chrono::seconds(10));
  EXPECT_EQ(n.siteManifest(), plain);
  EXPECT_EQ(fetches(), 1u);
  // At 31 s past the first fetch, the next call fetches again.
  t = t.add(std::chrono::seconds(21));
  EXPECT_EQ(n.siteManifest(), plain);
  EXPECT_EQ(fetches(), 2u);
  base::setLogOutput(nullptr);
}

// An app whose web manifest can't be read still gets the manifest its page gives, and the
// node's log says why the web manifest was left out.
TEST(NodeManifest, AWebManifestThatIsntJSONIsLoggedAndLeftOut) {
  base::TestDir dir;
  std::mutex mu;
  std::string log;
  base::setLogOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    log += line;
  });
  // The page links a web manifest whose icon size overflows the JSON number parser, plus a touch
  // icon that is kept.
  httpx::Server app([](httpx::ResponseWriter& w, httpx::Request& r) {
    if (r.path == "/m.json") {
      (void)w.write(R"({"icons":[{"src":"/i.png","sizes":1e999999}]})");
      return;
    }
    (void)w.write(R"(<link rel=manifest href=/m.json><link rel=apple-touch-icon href=/t.png>)");
  });
  auto ln = httpx::Listener::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::thread serving([&] { (void)app.serve(**ln); });
  App a;
  a.Name = "Notes";
  a.Slug = "notes";
  a.Port = std::stoi((*ln)->address().substr((*ln)->address().rfind(':') + 1));
  {
    // Scoped so the node is destroyed before the server is closed and its thread joined.
    appNode n(a, dir.path(), devOptions{}, nullptr);
    EXPECT_EQ(n.siteManifest(), (SiteManifest{"Notes", "notes", "/t.png", std::nullopt, 1}));
  }
  app.close();
  serving.join();
  // The sink is detached before log is read, so the checks below read it without the lock.
  base::setLogOutput(nullptr);
  EXPECT_NE(log.find("the web manifest isn't used for zantrobel.json: /m.json isn't JSON: invalid JSON: number "
                     "overflow parsing '1e999999'"),
            std::string::npos)
      << log;
  // The page itself was read, so no page-read failure is logged.
  EXPECT_EQ(log.find("couldn't read the app's page"), std::string::npos) << log;
}

}  // namespace
}  // namespace connector
