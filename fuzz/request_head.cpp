// Bytes from a client as the HTTP server reads them: the request head Beast parses, the checks
// the server makes of it and, when it gets that far, the body a handler reads. The real server
// serves one Unix socket; each input is one connection that sends it and ends its side.

#include <chrono>
#include <thread>

#include "fuzz/scratch.hpp"
#include "internal/httpx/server.hpp"

namespace {

using namespace std::chrono_literals;

struct serving {
  std::string path;
  httpx::Server* server;
};

const serving& start() {
  static const serving s = [] {
    const std::string path = fuzz::scratch() / "http.sock";
    auto ln = httpx::Listener::listenUnix(path);
    if (!ln) std::abort();
    httpx::ServerOptions opts;
    opts.headerTimeout = 2s;
    opts.errorLog = [](std::string_view) {};
    // Never destroyed: it serves until the process ends.
    auto* server = new httpx::Server(
        [](httpx::ResponseWriter& w, httpx::Request& r) {
          auto body = r.readAll(1 << 16);
          (void)r.query("q");
          w.header().set("Content-Type", "text/plain");
          (void)w.write(body ? *body : body.error().message());
        },
        opts);
    std::thread([server, l = ln->release()] { (void)server->serve(*l); }).detach();
    return serving{path, server};
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const serving& s = start();
  auto c = httpx::dialUnix(s.path, 2s);
  if (!c) std::abort();
  (*c)->setDeadline(httpx::Clock::now() + 3s);
  // The server may answer and close before it has read everything: a failed write is fine.
  if ((*c)->writeAll(fuzz::text(data, size))) (*c)->closeWrite();
  char buf[4096];
  for (;;) {
    auto n = (*c)->readSome(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  return 0;
}
