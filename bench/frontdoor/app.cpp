// frontdoor_app: the app behind the front door benchmark. It is served by our own HTTP server,
// the same one the connector's apps are measured against, and answers two pages:
//
//   GET /              a short HTML page, for the connector's look at the app's front page
//   GET /small         a 100-byte text body with a Content-Length, for request-rate loads
//   GET /large?mb=N    N MiB (default 64) sent chunked, one 64 KiB write at a time, for streaming
//   GET /stats         {"connections":N,"requests":M}: the connections it has been asked on so
//                      far (told apart by the peer's address) and the requests; the benchmark
//                      reads it around each load to count how often a proxy dialled the app
//
//   frontdoor_app [--listen 127.0.0.1:0]
//
// The first line on standard output is "listening on 127.0.0.1:PORT" with the port bound; it
// serves until SIGINT or SIGTERM.

#include <signal.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "internal/base/flagset.hpp"
#include "internal/base/log.hpp"
#include "internal/httpx/server.hpp"

namespace bench {
namespace {

constexpr size_t kSmallBytes = 100;
constexpr size_t kWriteBytes = 64 * 1024;
constexpr int64_t kDefaultMiB = 64;
constexpr int64_t kMaxMiB = 16 * 1024;

// A body of exactly kSmallBytes, ending in a line break so that curl prints it tidily.
const std::string& smallBody() {
  static const std::string body = [] {
    std::string b = "frontdoor benchmark: a small response body, exactly one hundred bytes long.";
    b.resize(kSmallBytes - 1, '.');
    return b + "\n";
  }();
  return body;
}

// One 64 KiB block of printable bytes, written again and again: the content is irrelevant, but
// text keeps a captured body readable.
const std::string& block() {
  static const std::string b = [] {
    std::string s(kWriteBytes, ' ');
    for (size_t i = 0; i < s.size(); ++i) s[i] = (i % 64 == 63) ? '\n' : static_cast<char>('a' + i % 26);
    return s;
  }();
  return b;
}

// The connections seen, by peer address, in shards so that 64 connections' requests don't wait
// for each other here. A proxy that closes a connection keeps its port in TIME_WAIT, so a
// port comes back only after minutes.
class Seen {
 public:
  void note(const std::string& peer) {
    requests_.fetch_add(1, std::memory_order_relaxed);
    Shard& s = shards_[std::hash<std::string>{}(peer) % shards_.size()];
    std::lock_guard lock(s.mu);
    if (s.peers.insert(peer).second) connections_.fetch_add(1, std::memory_order_relaxed);
  }
  std::string json() const {
    return fmt::format("{{\"connections\":{},\"requests\":{}}}\n", connections_.load(), requests_.load());
  }

 private:
  struct Shard {
    std::mutex mu;
    std::unordered_set<std::string> peers;
  };
  std::array<Shard, 64> shards_;
  std::atomic<int64_t> connections_{0}, requests_{0};
};

Seen& seen() {
  static Seen* s = new Seen;
  return *s;
}

void reply(httpx::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  (void)w.write(body);
}

void serveLarge(httpx::ResponseWriter& w, httpx::Request& r) {
  int64_t mib = kDefaultMiB;
  if (std::string q = r.query("mb"); !q.empty()) {
    auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), mib);
    if (ec != std::errc() || p != q.data() + q.size() || mib < 0 || mib > kMaxMiB) {
      reply(w, 400, fmt::format("mb must be a whole number from 0 to {}\n", kMaxMiB));
      return;
    }
  }
  // No Content-Length: the body goes out chunked, as a streaming app's would.
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  const int64_t writes = mib * (1024 * 1024 / static_cast<int64_t>(kWriteBytes));
  for (int64_t i = 0; i < writes; ++i) {
    // A failed write means the caller went away; the server closes the connection.
    if (!w.write(block())) return;
  }
}

void serve(httpx::ResponseWriter& w, httpx::Request& r) {
  if (r.path == "/stats") {
    w.header().set("Cache-Control", "no-store");
    reply(w, 200, seen().json());  // not counted: the benchmark's own look
    return;
  }
  seen().note(r.remoteAddr);
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    reply(w, 405, "only GET and HEAD\n");
  } else if (r.path == "/") {
    // The connector reads the app's front page for its manifest; a page keeps it from retrying.
    w.header().set("Content-Type", "text/html; charset=utf-8");
    (void)w.write("<!doctype html><title>frontdoor benchmark</title><p>GET /small or /large?mb=N</p>\n");
  } else if (r.path == "/small") {
    reply(w, 200, smallBody());
  } else if (r.path == "/large") {
    serveLarge(w, r);
  } else {
    reply(w, 404, "no such page: try /small or /large?mb=N\n");
  }
}

int run(int argc, char** argv) {
  // Signals are taken by sigwait below; blocked before any thread starts, so all inherit it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  base::FlagSet fs("frontdoor_app");
  auto* listen = fs.addString("listen", "127.0.0.1:0", "where to serve; port 0 picks a free one");
  fs.setUsage([&fs] {
    fs.print("usage: frontdoor_app [--listen 127.0.0.1:PORT]\n\n");
    fs.print(fs.defaults());
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)fs.parse(args);  // exits with status 2 on a bad flag
  if (!fs.args().empty()) {
    fs.usage();
    return 2;
  }

  auto listener = httpx::Listener::listenTCP(*listen);
  if (!listener) {
    std::fputs(fmt::format("frontdoor_app: {}\n", listener.error().message()).c_str(), stderr);
    return 1;
  }
  std::fputs(fmt::format("listening on {}\n", (*listener)->address()).c_str(), stdout);
  std::fflush(stdout);

  httpx::Server server(serve);
  std::jthread serving([&] {
    auto s = server.serve(**listener);
    if (!s && !base::is(s.error(), httpx::errServerClosed())) {
      base::logf("frontdoor_app: serving stopped: {}", s.error().message());
      base::exitProcess(1);
    }
  });

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  server.close();
  serving.join();
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { base::exitProcess(bench::run(argc, argv)); }
