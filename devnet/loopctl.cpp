// loopctl: the local development tailnet. It keeps the tailnet in a state folder and serves the
// admin API subset and the test controls over plain HTTP on a loopback address.
//
//   loopctl --state DIR --listen 127.0.0.1:PORT [--tailnet NAME] [--addresses 127.77.N.0/23]
//           [--add-token TOKEN --user LOGIN]

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "devnet/address_reservation.hpp"
#include "devnet/admin_api.hpp"
#include "devnet/api_request.hpp"
#include "devnet/node_api.hpp"
#include "devnet/tailnet_state.hpp"
#include "internal/base/flagset.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/httpx/server.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace devnet {
namespace {

constexpr size_t maxBody = 4 * 1024 * 1024;

// Plain HTTP carries the API's credentials, so only loopback addresses are served.
bool loopbackHost(std::string_view hostport) {
  std::string_view host = hostport.substr(0, hostport.rfind(':'));
  return host.starts_with("127.") || host == "[::1]" || host == "localhost";
}

// One process per state folder: the lock is held until the process ends.
base::Status lockState(const std::string& dir) {
  const std::string path = base::joinPath({dir, "loopctl.lock"});
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::sysError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return base::fail(fmt::format("another loopctl is using the state folder {}", dir));
    return base::fail(base::sysError("lock", path, e));
  }
  return {};  // the descriptor stays open on purpose
}

// Adds the token unless that user has it already, so a restart with the same flags is fine.
base::Status seedToken(TailnetState& st, const std::string& token, const std::string& login) {
  if (login.empty()) return base::fail("--add-token needs --user with the login of the token's user");
  if (auto who = st.authenticate(token); who && who->kind == Principal::Token) {
    auto u = st.user(who->userId);
    if (u && base::EqualFoldASCII(u->loginName, login)) return {};
    return base::fail("that API access token already belongs to another user");
  }
  auto t = st.addAPIToken(login, token);
  if (!t) return base::fail(t.error());
  base::logf("added an API access token ({}) for {}", t->id, login);
  return {};
}

void serveHTTP(AdminAPI& api, NodeAPI& nodes, httpx::ResponseWriter& w, httpx::Request& r) {
  Request req = apiRequest(r);

  Response resp;
  if (auto body = r.readAll(maxBody); !body) {
    bool tooLarge = base::is(body.error(), httpx::errBodyTooLarge());
    resp = Response{tooLarge ? 413 : 400,
                    {{"Content-Type", "application/json"}},
                    base::encodeCompact(base::Json{{"message", body.error().message()}}) + "\n"};
  } else {
    req.body = std::move(*body);
    try {
      auto node = nodes.handle(req);
      resp = node ? std::move(*node) : api.handle(req);
    } catch (const std::exception& e) {
      base::logf("{} {}: {}", req.method, req.path, e.what());
      resp = Response{500, {{"Content-Type", "application/json"}}, "{\"message\":\"loopctl: internal error\"}\n"};
    }
  }

  if (resp.hangUp) {
    // The connection closes when the hijacked socket is dropped: the caller reads no answer.
    (void)w.hijack();
    base::logf("{} {} {} hung up", r.remoteAddr, req.method, req.path);
    return;
  }
  for (const auto& [k, v] : resp.headers) w.header().add(k, v);
  const bool bodyless = resp.status == 204 || resp.status == 304 || req.method == "HEAD";
  if (!bodyless) w.header().set("Content-Length", std::to_string(resp.body.size()));
  w.writeHeader(resp.status);
  if (!bodyless && !resp.body.empty()) {
    if (auto s = w.write(resp.body); !s)
      base::logf("{} {}: writing the answer: {}", req.method, req.path, s.error().message());
  }
  base::logf("{} {} {} {}", r.remoteAddr, req.method, req.path, resp.status);
}

int run(int argc, char** argv) {
  // Signals are taken by sigwait below; blocked before any thread starts, so all inherit it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  base::FlagSet fs("loopctl");
  auto* stateDir = fs.addString("state", "", "the state folder that holds the tailnet (required)");
  auto* listen = fs.addString("listen", "", "serve on this loopback address; port 0 picks a free one (127.0.0.1:0)");
  auto* tailnet = fs.addString("tailnet", "", "the tailnet's DNS suffix (example.ts.net for a new tailnet)");
  auto* addToken = fs.addString("add-token", "", "add this API access token (tskey-api-...) for --user first");
  auto* user = fs.addString("user", "", "the login of the user that --add-token's token belongs to");
  auto* addresses = fs.addString("addresses", "",
                                 "the tailnet's loopback addresses, 127.77.N.0/23 with N even: nodes in 127.77.N.x, "
                                 "phones in 127.77.N+1.x (default: the block it keeps, else a free one)");
  fs.setUsage([&fs] {
    fs.print("usage: loopctl --state DIR --listen 127.0.0.1:PORT [--tailnet NAME] [--addresses 127.77.N.0/23]\n"
             "               [--add-token TOKEN --user LOGIN]\n"
             "       loopctl --state DIR --add-token TOKEN --user LOGIN\n\n");
    fs.print(fs.defaults());
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)fs.parse(args);  // exits with status 2 on a bad flag
  if (!fs.args().empty() || stateDir->empty() || (listen->empty() && addToken->empty())) {
    fs.usage();
    return 2;
  }
  if (!listen->empty() && !loopbackHost(*listen)) {
    std::fputs(fmt::format("loopctl: {} is not a loopback address: the API is served without TLS\n", *listen).c_str(),
               stderr);
    return 2;
  }
  std::optional<AddressBlock> asked;
  if (!addresses->empty()) {
    auto b = parseAddressBlock(*addresses);
    if (!b) {
      std::fputs(fmt::format("loopctl: --addresses: {}\n", b.error().message()).c_str(), stderr);
      return 2;
    }
    asked = *b;
  }

  auto fail = [](const base::Error& e) {
    std::fflush(stdout);
    std::fputs(fmt::format("loopctl: {}\n", e.message()).c_str(), stderr);
    return 1;
  };
  if (auto s = jsonfile::MkdirPrivate(*stateDir); !s) return fail(s.error());
  if (auto s = lockState(*stateDir); !s) return fail(s.error());
  auto st = TailnetState::open(*stateDir, StateOptions{*tailnet, nullptr});
  if (!st) return fail(st.error());
  if (!addToken->empty())
    if (auto s = seedToken(**st, *addToken, *user); !s) return fail(s.error());
  // The block is held until the process ends, like the state folder's lock. A run that only seeds
  // tokens serves no devices, so it reserves none unless asked to move the tailnet.
  std::unique_ptr<AddressReservation> reservation;
  if (!listen->empty() || asked) {
    char real[PATH_MAX];
    std::string abs = ::realpath(stateDir->c_str(), real) ? std::string(real) : *stateDir;
    auto r = claimAddresses(**st, asked, ReservationOptions{.stateDir = abs});
    if (!r) return fail(r.error());
    reservation = std::move(*r);
  }
  if (listen->empty()) return 0;

  auto listener = httpx::Listener::listenTCP(*listen);
  if (!listener) return fail(listener.error());
  std::fputs(fmt::format("listening on {}\n", (*listener)->address()).c_str(), stdout);
  std::fflush(stdout);
  base::logf("loopctl: tailnet {} from {}: nodes at {}, phones at {}", (*st)->name(), (*st)->path(),
             reservation->block().nodes(), reservation->block().phones());

  AdminAPI api(**st);
  auto nodes = NodeAPI::open(**st, *stateDir, NodeAPIOptions{"http://" + (*listener)->address()});
  if (!nodes) return fail(nodes.error());
  httpx::Server server([&api, &nodes](httpx::ResponseWriter& w, httpx::Request& r) { serveHTTP(api, **nodes, w, r); });
  std::jthread serving([&] {
    auto s = server.serve(**listener);
    if (!s && !base::is(s.error(), httpx::errServerClosed())) {
      base::logf("loopctl: serving stopped: {}", s.error().message());
      base::exitProcess(1);
    }
  });

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  base::logf("loopctl: {}: shutting down", sig == SIGINT ? "interrupt" : "terminated");
  api.shutdown();
  server.close();
  serving.join();
  return 0;
}

}  // namespace
}  // namespace devnet

int main(int argc, char** argv) { base::exitProcess(devnet::run(argc, argv)); }
