#pragma once
// The front door's test bench, for its own tests and the daemon's that go through it: callers told
// apart by the address they connect from, a fake node that knows them, an echo app, raw HTTP/1.1
// exchanges, and the FrontDoor fixture, which serves one app's node with or without what a daemon
// hands it: here small fakes of the host and the reserved pages and a guest book over a record in
// memory; the daemon's tests hand it the real daemon's (makeParts).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "connector/core/guestbook.hpp"
#include "connector/core/role.hpp"
#include "connector/core/sharing_testing.hpp"
#include "connector/core/sharingstate.hpp"
#include "connector/core/wire.hpp"
#include "connector/serving/admingate.hpp"
#include "connector/serving/frontdoor.hpp"
#include "connector/serving/host.hpp"
#include "connector/serving/node.hpp"
#include "connector/serving/routes.hpp"
#include "connector/serving/supervise.hpp"
#include "internal/base/hostport.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/taskgroup.hpp"
#include "internal/base/testdir.hpp"
#include "internal/base/uniquefd.hpp"
#include "internal/httpx/server.hpp"
#include "internal/jsonfile/jsonfile.hpp"
#include "internal/tailnet/fake_node.hpp"

namespace connector::frontdoortest {

using namespace std::chrono_literals;

inline constexpr const char* kName = "notes.example.ts.net";

// The callers, told apart by the source address they connect from.
inline constexpr const char* kOwner = "127.0.0.2";
inline constexpr const char* kOtherUser = "127.0.0.3";
inline constexpr const char* kOtherApp = "127.0.0.4";  // another app's node
inline constexpr const char* kStranger = "127.0.0.5";  // tagged as this app's guest, never claimed
inline constexpr const char* kNameless = "127.0.0.6";  // the owner, on a profile without a display name
inline constexpr const char* kGuest = "127.0.0.7";     // a guest with an active record
inline constexpr const char* kBroken = "127.0.0.8";    // asking the tailnet about it throws
inline constexpr const char* kUnknown = "127.0.0.9";   // not in the tailnet

inline tailnet::WhoIs user(const char* id, const char* device, const char* login, const char* name) {
  tailnet::WhoIs w;
  w.stableID = id;
  w.deviceName = device;
  w.user = {login, name};
  return w;
}

inline tailnet::WhoIs taggedDevice(const char* id, const char* device, const char* tag) {
  tailnet::WhoIs w;
  w.tagged = true;
  w.tags = {tag};
  w.stableID = id;
  w.deviceName = device;
  w.user = {"tagged-devices", "Tagged Devices"};
  return w;
}

inline const std::map<std::string, tailnet::WhoIs>& devices() {
  static const std::map<std::string, tailnet::WhoIs> table = {
      {kOwner, user("nOWNER", "amelies-laptop", "amelie@example.com", "Amélie")},
      {kOtherUser, user("nBOB", "bobs-laptop", "bob@example.com", "Bob")},
      {kOtherApp, taggedDevice("nBLOG", "blog", "tag:zantrobel-app-blog")},
      {kStranger, taggedDevice("nSTRANGER", "strangers-phone", "tag:zantrobel-guest-notes")},
      {kNameless, user("nOWNER2", "amelies-phone", "Amelie@Example.com", "")},
      {kGuest, taggedDevice("nGUEST", "bos-phone", "tag:zantrobel-guest-notes")},
  };
  return table;
}

inline tailnet::Status running() {
  tailnet::Status st;
  st.backendState = "Running";
  tailnet::SelfStatus self;
  self.id = "nNODE";
  self.dnsName = std::string(kName) + ".";
  self.tags = {"tag:zantrobel-app-notes"};
  self.inNetworkMap = true;
  st.self = self;
  return st;
}

// The embedded node, as far as the front door asks it anything.
struct FakeNode : tailnet::FakeNode {
  base::Result<tailnet::Status> status(const base::Context&) override { return running(); }
  base::Result<tailnet::WhoIs> whoIs(const base::Context&, std::string_view addr) override {
    if (base::splitHostPort(addr).value_or("") == kBroken) throw std::runtime_error("the node broke");
    auto it = devices().find(base::splitHostPort(addr).value_or(""));
    if (it == devices().end()) return base::fail("no device has the address " + std::string(addr));
    return it->second;
  }
};

// The app: it answers with what it received, as JSON, and echoes bytes after a WebSocket
// upgrade on "/ws".
// Asked to, it answers with the connector's own fields as well, as if it spoke for the connector.
inline void echoApp(httpx::ResponseWriter& w, httpx::Request& r) {
  if (r.header.has("X-Speak-As-Connector")) {
    w.header().add("Zantrobel-Error", "owner_only");
    w.header().add("zantrobel-connector-version", "0.0.1-app");
    w.header().add("ZANTROBEL-ERROR", "not_invited");
    w.header().add("X-App", "kept");
  }
  if (r.path == "/ws") {
    w.header().set("Upgrade", "websocket");
    w.header().set("Connection", "Upgrade");
    w.writeHeader(101);
    auto taken = w.hijack();
    if (!taken) return;
    auto [conn, early] = *taken;
    conn->setReadDeadline(httpx::Clock::now() + 5s);
    if (!early.empty() && !conn->writeAll(early)) return;
    char buf[1024];
    for (;;) {
      auto n = conn->readSome(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (!conn->writeAll(std::string_view(buf, *n))) break;
    }
    return;
  }
  auto body = r.readAll(1 << 20);
  base::Json headers = base::Json::array();
  for (const auto& [k, v] : r.header.fields()) headers.push_back(base::Json::array({k, v}));
  base::Json out = {{"method", r.method},
                    {"target", r.target},
                    {"host", r.host},
                    {"remote", r.remoteAddr},
                    {"body", body ? *body : std::string("<error>")},
                    {"headers", headers}};
  w.header().set("Content-Type", "application/json");
  (void)w.write(out.dump());
}

struct Reply {
  int status = 0;
  httpx::Header header;
  std::string body;
};

// A connection from a given source address on the loopback network.
inline std::unique_ptr<httpx::Conn> dialFrom(const std::string& src, const std::string& addr) {
  base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = sock.get();
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, src.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  const size_t colon = addr.rfind(':');
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return nullptr;
  return std::make_unique<httpx::Conn>(sock.release());
}

inline std::string readToEnd(httpx::Conn& c) {
  c.setReadDeadline(httpx::Clock::now() + 5s);
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = c.readSome(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

inline Reply parse(const std::string& raw) {
  Reply r;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  for (size_t at = raw.find("\r\n") + 2; at < end;) {
    size_t eol = raw.find("\r\n", at);
    std::string line = raw.substr(at, eol - at);
    size_t colon = line.find(':');
    r.header.add(line.substr(0, colon), line.substr(colon + 2));
    at = eol + 2;
  }
  std::string body = raw.substr(end + 4);
  if (r.header.get("Transfer-Encoding") == "chunked") {
    for (size_t at = 0;;) {
      size_t eol = body.find("\r\n", at);
      if (eol == std::string::npos) break;
      size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
      if (size == 0) break;
      r.body += body.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
  } else {
    r.body = body;
  }
  return r;
}

// One request as its head's lines; "Connection: close" is added unless the lines name a
// Connection of their own.
inline std::string head(const std::string& method, const std::string& target, std::vector<std::string> lines,
                        const std::string& host = kName) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  bool connection = false;
  for (const auto& l : lines) {
    out += l + "\r\n";
    if (l.size() > 11 && base::EqualFoldASCII(l.substr(0, 11), "connection:")) connection = true;
  }
  if (!connection) out += "Connection: close\r\n";
  return out + "\r\n";
}

// The headers the app received, from its echo.
inline std::vector<std::pair<std::string, std::string>> received(const Reply& r) {
  std::vector<std::pair<std::string, std::string>> out;
  auto j = base::parseJSON(r.body);
  if (!j || !j->contains("headers")) return out;
  for (const auto& h : (*j)["headers"]) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  return out;
}

inline std::vector<std::string> valuesOf(const std::vector<std::pair<std::string, std::string>>& fields,
                                         const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields)
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  return out;
}

class FrontDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    base::setLogOutput([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    });
  }
  void TearDown() override {
    for (auto& s : servers_) s.srv->close();
    EXPECT_TRUE(serving_.stop(10s).empty());  // a server still serving would outlive its listener
    if (node_) node_->close();
    servers_.clear();
    node_.reset();
    sh_.reset();
    base::setLogOutput(nullptr);
  }

  // The app, its node (with what a daemon hands it or without), and the node's two handlers on
  // plain ports. The configuration's apps: a JSON list in which $PORT stands for the echo app's
  // port. Notes is configured by default, so a daemon's reload keeps its guests.
  void open(bool withDaemon, std::string apps = R"([{"name":"Notes","slug":"notes","shareable":true,"port":$PORT}])") {
    app_.Name = "Notes";
    app_.Slug = "notes";
    app_.Shareable = true;
    app_.Port = std::stoi(serve(echoApp).substr(10));
    nodeOptions parts;
    if (withDaemon) {
      auto sh = openSharing(dir_.path());
      ASSERT_TRUE(sh);
      seed(**sh, [](sharingState& st) {
        st.addGuest({.DeviceID = "nGUEST",
                     .Person = "p1",
                     .Name = "Bo",
                     .App = "notes",
                     .DeviceName = "bos-phone",
                     .InviteID = "i1",
                     .ClaimedAt = base::parseRFC3339("2026-01-02T03:04:05Z").value()});
      });
      sh_ = *sh;
      RE2::GlobalReplace(&apps, R"(\$PORT)", std::to_string(app_.Port));
      ASSERT_NO_FATAL_FAILURE(makeParts(apps, parts));
    }
    parts.wait.serveRetryStep = parts.wait.serveRetryMax = std::chrono::hours(1);
    node_ = std::make_unique<appNode>(
        app_, dir_.path(), devOptions{}, [] { return std::make_unique<FakeNode>(); }, std::move(parts));
    node_->setOwner("amelie@example.com");
    ASSERT_TRUE(node_->start());
    node_->applyStatus(running());
    appNode* n = node_.get();
    door_ = serve([n](httpx::ResponseWriter& w, httpx::Request& r) { n->ServeHTTP(w, r); });
    admin_ = serve(adminHandler(*n));
  }

  // What a daemon hands the node, with sh_ as its sharing record and apps as its configuration's
  // apps; a fixture that makes a daemon for it keeps it until the node has gone. Here: a host that
  // knows the owner's label and counts requests, the guest book over sh_, and reserved pages that
  // answer which page was asked for, by whom.
  virtual void makeParts(const std::string& apps, nodeOptions& parts) {
    (void)apps;
    parts.host = host_;
    parts.guests = guestBookOf(sh_);
    parts.routes = {.claim = [](httpx::ResponseWriter& w, httpx::Request&, const caller& c,
                                const App& a) { writeJSON(w, 200, reached("claim", c, a)); },
                    .feedback = [](httpx::ResponseWriter& w, httpx::Request&, const caller& c,
                                   const App& a) { writeJSON(w, 200, reached("feedback", c, a)); },
                    .admin =
                        [](appNode& n, httpx::ResponseWriter& w, httpx::Request& r) {
                          writeJSON(w, 200, base::Json{{"page", "admin"}, {"app", n.app().Slug}, {"path", r.rawPath}});
                        }};
  }
  static base::Json reached(const char* page, const caller& c, const App& a) {
    return {{"page", page}, {"role", roleText(c.Role)}, {"app", a.Slug}};
  }

  // The host of makeParts: the owner's label, and the requests it was told of and that ended.
  struct fakeHost final : nodeHost {
    std::atomic<int> begun{0}, ended{0};
    std::string ownerFor() override { return "amelie@example.com"; }
    std::string ownerLabel() override { return "Amélie's laptop"; }
    const base::Context& stopping() const override { return never; }
    std::function<void()> noteRequest() override {
      ++begun;
      return [this] { ++ended; };
    }
    bool hasControlAPI() override { return false; }
    base::Status disableKeyExpiry(const base::Context&, const std::string&) override {
      return base::fail("no control plane");
    }
    base::Status dropUnusedKey(const std::string&, const std::string&) override { return {}; }
    const base::Context never = base::Context::background();
  };

  std::string serve(httpx::Handler h) {
    auto ln = httpx::Listener::listenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln);
    served s;
    s.ln = std::move(*ln);
    s.srv = std::make_unique<httpx::Server>(std::move(h));
    // Each server runs as a task of the test's own group; TearDown closes the servers, then ends it.
    EXPECT_TRUE(serving_.start("server on " + s.ln->address(),
                               [srv = s.srv.get(), ln = s.ln.get()] { (void)srv->serve(*ln); }));
    std::string addr = s.ln->address();
    servers_.push_back(std::move(s));
    return addr;
  }

  Reply call(const std::string& src, const std::string& raw, const std::string& to = "") {
    auto c = dialFrom(src, to.empty() ? door_ : to);
    if (!c) {
      ADD_FAILURE() << "can't connect from " << src;
      return {};
    }
    EXPECT_TRUE(c->writeAll(raw));
    return parse(readToEnd(*c));
  }
  Reply get(const std::string& src, const std::string& target, std::vector<std::string> lines = {}) {
    return call(src, head("GET", target, std::move(lines)));
  }
  // The owner's call on port 8443; a method other than GET carries the request header.
  Reply adminCall(const std::string& method, const std::string& target, const std::string& body = "") {
    std::vector<std::string> lines;
    if (method != "GET") lines.push_back("X-Zantrobel-Request: 1");
    if (!body.empty() || method == "POST") lines.push_back("Content-Length: " + std::to_string(body.size()));
    return call(kOwner, head(method, target, lines) + body, admin_);
  }

  std::string log() {
    base::flushLog();
    std::lock_guard lock(logMu_);
    return log_;
  }
  size_t count(const std::string& s) {
    const std::string l = log();
    size_t n = 0;
    for (size_t p = l.find(s); p != std::string::npos; p = l.find(s, p + 1)) ++n;
    return n;
  }
  // The first log line that contains needle, without its date and with its duration as "D";
  // waits a little, since the line is written as the handler returns.
  std::string line(const std::string& needle) {
    for (int i = 0; i < 200; ++i) {
      const std::string l = log();
      size_t at = l.find(needle);
      if (at != std::string::npos) {
        size_t start = l.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        std::string out = l.substr(start, l.find('\n', at) - start);
        out.erase(0, std::string("2006/01/02 15:04:05 ").size());
        RE2::Replace(&out, R"( (0s|\d+(\.\d+)?(ms|s)) user=)", " D user=");
        return out;
      }
      std::this_thread::sleep_for(10ms);
    }
    return "no line with " + needle;
  }

  struct served {
    std::unique_ptr<httpx::Listener> ln;
    std::unique_ptr<httpx::Server> srv;
  };

  base::TestDir dir_;
  App app_;
  std::shared_ptr<fakeHost> host_ = std::make_shared<fakeHost>();
  std::shared_ptr<sharing> sh_;  // the sharing record, with a daemon
  std::unique_ptr<appNode> node_;
  std::vector<served> servers_;
  base::TaskGroup serving_{"front door test"};  // after servers_: its tasks use them
  std::string door_, admin_;
  std::mutex logMu_;
  std::string log_;
};

inline void expectRefusal(const Reply& r, int status, const std::string& code, const std::string& msg,
                          const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.header.get("Zantrobel-Error"), code) << what;
  EXPECT_EQ(r.header.get("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.header.get("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.body, msg + "\n") << what;
}

}  // namespace connector::frontdoortest
