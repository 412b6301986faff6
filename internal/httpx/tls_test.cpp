#include "internal/httpx/tls.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/taskgroup.hpp"
#include "internal/httpx/libcurl.hpp"
#include "internal/httpx/server.hpp"
#include "internal/httpx/testca.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator, which mallinfo2 doesn't see (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace httpx {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// ---- clients ----

// curl as the connector loads it.
const LibCurl& lib() {
  auto l = libcurl();
  if (!l) throw std::runtime_error(l.error().message());
  return **l;
}

// One handle, so that its connections are kept and reused, trusting one CA and sending
// "app.test" to the server's port.
class Curl {
 public:
  Curl(const std::string& caPEM, const std::string& address) : h_(lib().easy_init()), ca_(caPEM) {
    port_ = address.substr(address.rfind(':') + 1);
    resolve_ = lib().slist_append(nullptr, fmt::format("app.test:{}:127.0.0.1", port_).c_str());
  }
  ~Curl() {
    lib().easy_cleanup(h_);
    lib().slist_free_all(resolve_);
  }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  struct Result {
    CURLcode code = CURLE_OK;
    std::string error;
    long status = 0;
    std::string body;
    long newConnections = 0;
    std::string subject;  // of the server's certificate
    long httpVersion = 0;
  };

  Result get(const std::string& path, bool fresh = false) {
    Result r;
    char err[CURL_ERROR_SIZE] = "";
    curl_blob blob{ca_.data(), ca_.size(), CURL_BLOB_COPY};
    std::string url = fmt::format("https://app.test:{}{}", port_, path);
    lib().easy_setopt(h_, CURLOPT_URL, url.c_str());
    lib().easy_setopt(h_, CURLOPT_CAINFO_BLOB, &blob);
    lib().easy_setopt(h_, CURLOPT_RESOLVE, resolve_);
    lib().easy_setopt(h_, CURLOPT_TIMEOUT_MS, 5000L);
    lib().easy_setopt(h_, CURLOPT_ERRORBUFFER, err);
    lib().easy_setopt(h_, CURLOPT_CERTINFO, 1L);
    lib().easy_setopt(h_, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
    // A resumed session shows no certificate: every new connection makes a full handshake.
    lib().easy_setopt(h_, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    lib().easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    lib().easy_setopt(
        h_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* out) {
          static_cast<std::string*>(out)->append(p, n);
          return n;
        });
    r.code = lib().easy_perform(h_);
    r.error = err;
    lib().easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    lib().easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.newConnections);
    lib().easy_getinfo(h_, CURLINFO_HTTP_VERSION, &r.httpVersion);
    curl_certinfo* info = nullptr;
    if (lib().easy_getinfo(h_, CURLINFO_CERTINFO, &info) == CURLE_OK && info && info->num_of_certs > 0)
      for (curl_slist* s = info->certinfo[0]; s; s = s->next)
        if (std::string_view(s->data).starts_with("Subject:")) r.subject = s->data;
    return r;
  }

 private:
  CURL* h_;
  std::string ca_, port_;
  curl_slist* resolve_;
};

// A socket connected to address ("127.0.0.1:PORT"), blocking, or -1.
int connectTo(const std::string& address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// What a raw socket reads until the peer ends the stream (or 3 s pass).
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A TLS client made with OpenSSL directly, for what curl won't do: old versions, odd ALPN, a
// connection held open.
struct ClientSettings {
  std::string caPEM;   // trusted; empty: the server is not verified
  int maxVersion = 0;  // 0: OpenSSL's highest
  std::string alpn = "\x02h2\x08http/1.1";
};

class RawTLS {
 public:
  RawTLS(const std::string& address, const ClientSettings& s) : ctx_(SSL_CTX_new(TLS_client_method())) {
    if (s.maxVersion != 0) {
      SSL_CTX_set_security_level(ctx_, 0);  // so that TLS 1.1 may be offered at all
      SSL_CTX_set_min_proto_version(ctx_, 0);
      SSL_CTX_set_max_proto_version(ctx_, s.maxVersion);
    }
    if (!s.caPEM.empty()) {
      BIO* b = BIO_new_mem_buf(s.caPEM.data(), static_cast<int>(s.caPEM.size()));
      X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
      X509_free(ca);
      BIO_free(b);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    fd_ = connectTo(address);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "app.test");
    SSL_set1_host(ssl_, "app.test");
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(s.alpn.data()),
                        static_cast<unsigned>(s.alpn.size()));
  }
  ~RawTLS() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawTLS(const RawTLS&) = delete;
  RawTLS& operator=(const RawTLS&) = delete;

  bool handshake() {
    bool ok = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }
  std::string alpn() {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : "";
  }
  bool write(std::string_view s) {
    return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  }
  // Up to n bytes; "" at the end or on an error, with the reason in lastError.
  std::string read(size_t n = 4096) {
    std::string buf(n, '\0');
    int got = SSL_read(ssl_, buf.data(), static_cast<int>(n));
    lastError = got > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, got);
    ERR_clear_error();
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buf;
  }
  std::string readUntil(std::string_view marker) {
    std::string out;
    while (out.find(marker) == std::string::npos) {
      std::string more = read();
      if (more.empty()) break;
      out += more;
    }
    return out;
  }
  int fd() const { return fd_; }
  int lastError = 0;
  // From now on, counts the records of application data read into records (TLS 1.3 names
  // their content inside the encryption).
  void countRecords() {
    SSL_set_msg_callback(
        ssl_, +[](int writing, int, int type, const void* buf, size_t len, SSL*, void* arg) {
          if (!writing && type == SSL3_RT_INNER_CONTENT_TYPE && len == 1 &&
              *static_cast<const unsigned char*>(buf) == SSL3_RT_APPLICATION_DATA)
            ++*static_cast<int*>(arg);
        });
    SSL_set_msg_callback_arg(ssl_, &records);
  }
  int records = 0;

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  int fd_ = -1;
};

// ---- the server ----

class TLSServing : public ::testing::Test {
 protected:
  void serve(std::shared_ptr<TLSConfig> config, std::chrono::milliseconds headerTimeout = 5000ms) {
    auto ln = Listener::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    listener_ = std::move(*ln);
    listener_->useTLS(std::move(config));
    ServerOptions opts;
    opts.headerTimeout = headerTimeout;
    opts.errorLog = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    server_ = std::make_unique<Server>([this](ResponseWriter& w, Request& r) { handle(w, r); }, opts);
    serving_ = std::thread([this] { (void)server_->serve(*listener_); });
  }
  void TearDown() override {
    if (server_) server_->close();
    if (serving_.joinable()) serving_.join();
  }

  void handle(ResponseWriter& w, Request& r) {
    if (r.path == "/echo") {
      // Switches to a tunnel that sends back what it reads.
      w.header().set("Upgrade", "echo");
      w.header().set("Connection", "Upgrade");
      w.writeHeader(101);
      auto taken = w.hijack();
      if (!taken) return;
      auto [conn, rest] = std::move(*taken);
      if (!rest.empty()) (void)conn->writeAll(rest);
      char buf[256];
      for (;;) {
        auto n = conn->readSome(buf, sizeof buf);
        if (!n || *n == 0 || !conn->writeAll(std::string_view(buf, *n))) break;
      }
      conn->closeWrite();
      return;
    }
    (void)w.write("hello from " + r.path);
  }

  // The log lines so far, once one containing want has come (2 s at most).
  std::vector<std::string> logsOnce(const std::string& want) {
    for (auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      std::lock_guard lock(mu_);
      for (const auto& l : logs_)
        if (l.find(want) != std::string::npos) return logs_;
    }
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::string address() const { return listener_->address(); }

  TestCA ca_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(TLSServing, ServesHTTP11OverTLSAndKeepsTheConnection) {
  auto config = TLSConfig::fromPEM(ca_.leaf("app.test"));
  ASSERT_TRUE(config) << config.error().message();
  serve(*config);
  Curl curl(ca_.pem(), address());
  auto first = curl.get("/one");
  ASSERT_EQ(first.code, CURLE_OK) << first.error;
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "hello from /one");
  EXPECT_EQ(first.newConnections, 1);
  EXPECT_EQ(first.httpVersion, CURL_HTTP_VERSION_1_1);
  auto second = curl.get("/two");
  ASSERT_EQ(second.code, CURLE_OK) << second.error;
  EXPECT_EQ(second.body, "hello from /two");
  EXPECT_EQ(second.newConnections, 0) << "the kept connection was used again";
  EXPECT_TRUE(logs().empty());
}

TEST_F(TLSServing, AHijackedConnectionTunnelsOverTLS) {
  serve(*TLSConfig::fromPEM(ca_.leaf("app.test")));
  RawTLS c(address(), {.caPEM = ca_.pem()});
  ASSERT_TRUE(c.handshake());
  EXPECT_EQ(c.alpn(), "http/1.1");
  ASSERT_TRUE(c.write("GET /echo HTTP/1.1\r\nHost: app.test\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nfirst "));
  std::string head = c.readUntil("\r\n\r\n");
  EXPECT_THAT(head, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  std::string echoed = head.substr(head.find("\r\n\r\n") + 4);
  ASSERT_TRUE(c.write("second"));
  while (echoed.size() < 12) {
    std::string more = c.read();
    if (more.empty()) break;
    echoed += more;
  }
  EXPECT_EQ(echoed, "first second");
}

// Two requests in two records that come in one segment: OpenSSL reads both off the socket
// with the first, so the second is answered from what it holds, with nothing left to poll.
TEST_F(TLSServing, ARequestReadAheadByOpenSSLIsServedAtOnce) {
  serve(*TLSConfig::fromPEM(ca_.leaf("app.test")));
  RawTLS c(address(), {.caPEM = ca_.pem()});
  timeval fiveSeconds{5, 0};  // a request left waiting fails the test rather than hanging it
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &fiveSeconds, sizeof fiveSeconds);
  ASSERT_TRUE(c.handshake());
  int on = 1, off = 0;
  ::setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  ASSERT_TRUE(c.write("GET /one HTTP/1.1\r\nHost: app.test\r\n\r\n"));
  ASSERT_TRUE(c.write("GET /two HTTP/1.1\r\nHost: app.test\r\n\r\n"));
  ::setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  std::string got;
  while (got.find("hello from /two") == std::string::npos) {
    std::string more = c.read();
    if (more.empty()) break;
    got += more;
  }
  EXPECT_THAT(got, HasSubstr("hello from /one"));
  EXPECT_THAT(got, HasSubstr("hello from /two"));
}

TEST_F(TLSServing, ASourceIsAskedAtEachHandshake) {
  std::mutex mu;
  base::Result<PEMPair> next = ca_.leaf("app.test", "first");
  std::atomic<int> asked{0};
  serve(TLSConfig::fromSource([&]() -> base::Result<PEMPair> {
    ++asked;
    std::lock_guard lock(mu);
    return next;
  }));
  auto set = [&](base::Result<PEMPair> p) {
    std::lock_guard lock(mu);
    next = std::move(p);
  };
  Curl curl(ca_.pem(), address());
  auto a = curl.get("/");
  ASSERT_EQ(a.code, CURLE_OK) << a.error;
  EXPECT_THAT(a.subject, HasSubstr("first"));

  set(ca_.leaf("app.test", "second"));
  auto kept = curl.get("/");
  EXPECT_EQ(kept.newConnections, 0);
  auto b = curl.get("/", true);
  ASSERT_EQ(b.code, CURLE_OK) << b.error;
  EXPECT_THAT(b.subject, HasSubstr("second"));
  EXPECT_EQ(asked.load(), 2);

  // A failing source or a broken pair fails that handshake only, and says why.
  set(base::fail("no certificate today"));
  EXPECT_NE(curl.get("/", true).code, CURLE_OK);
  EXPECT_THAT(logsOnce("today").back(),
              MatchesRegex("http: TLS handshake error from 127\\.0\\.0\\.1:[0-9]+: no certificate today"));
  PEMPair mismatched = ca_.leaf("app.test");
  mismatched.keyPEM = ca_.leaf("app.test").keyPEM;
  set(mismatched);
  EXPECT_NE(curl.get("/", true).code, CURLE_OK);
  EXPECT_THAT(logsOnce("match").back(), EndsWith(": tls: private key does not match public key"));
  set(ca_.leaf("app.test", "third"));
  auto c = curl.get("/", true);
  ASSERT_EQ(c.code, CURLE_OK) << c.error;
  EXPECT_THAT(c.subject, HasSubstr("third"));
}

TEST(TLSConfig, FromPEMRefusesPairsThatDontParseOrMatch) {
  TestCA ca;
  PEMPair good = ca.leaf("app.test");
  std::string otherKey = ca.leaf("app.test").keyPEM;
  struct Case {
    const char* name;
    PEMPair pair;
    std::string error;  // "" when it is good
  };
  const Case cases[] = {
      {"good", good, ""},
      {"no certificate", {"", good.keyPEM}, "tls: failed to find any PEM data in certificate input"},
      {"a broken certificate",
       {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", good.keyPEM},
       "tls: failed to parse certificate"},
      {"no key", {good.certPEM, ""}, "tls: failed to find any PEM data in key input"},
      {"the key in place of the certificate",
       {good.keyPEM, good.keyPEM},
       "tls: failed to find any PEM data in certificate input"},
      {"another key", {good.certPEM, otherKey}, "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    auto config = TLSConfig::fromPEM(c.pair);
    if (c.error.empty()) {
      EXPECT_TRUE(config) << c.name << ": " << config.error().message();
    } else {
      ASSERT_FALSE(config) << c.name;
      EXPECT_EQ(config.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(TLSServing, HandshakeFailuresAreLoggedAndServingGoesOn) {
  serve(*TLSConfig::fromPEM(ca_.leaf("app.test")));
  TestCA stranger("another CA");
  struct Case {
    const char* name;
    std::function<void()> client;
    std::string logged;  // the end of the line
  };
  const Case cases[] = {
      {"closes at once", [&] { ::close(connectTo(address())); }, ": EOF"},
      {"speaks no TLS",
       [&] {
         int fd = connectTo(address());
         (void)::write(fd, "hello there\r\n\r\n", 15);
         readToEnd(fd);
         ::close(fd);
       },
       ": tls: wrong version number"},
      {"offers only TLS 1.1", [&] { RawTLS(address(), {.maxVersion = TLS1_1_VERSION}).handshake(); },
       ": tls: unsupported protocol"},
      {"offers only h2", [&] { RawTLS(address(), {.alpn = "\x02h2"}).handshake(); }, ": tls: no application protocol"},
      {"distrusts the certificate", [&] { RawTLS(address(), {.caPEM = stranger.pem()}).handshake(); },
       ": remote error: tls: unknown CA"},
  };
  for (const auto& c : cases) {
    size_t before = logs().size();
    c.client();
    auto lines = logsOnce(c.logged);
    ASSERT_EQ(lines.size(), before + 1) << c.name;
    EXPECT_THAT(lines.back(), StartsWith("http: TLS handshake error from 127.0.0.1:")) << c.name;
    EXPECT_THAT(lines.back(), EndsWith(c.logged)) << c.name;
  }

  // A plain-HTTP client is told, in plain HTTP, as Go tells it; that is no news for the log.
  int fd = connectTo(address());
  const std::string_view req = "GET / HTTP/1.1\r\nHost: app.test\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(readToEnd(fd), "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  ::close(fd);

  Curl curl(ca_.pem(), address());
  auto r = curl.get("/after");
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.body, "hello from /after");
  EXPECT_EQ(logs().size(), std::size(cases));
}

TEST_F(TLSServing, AStalledHandshakeIsCutByTheHeaderTimeout) {
  serve(*TLSConfig::fromPEM(ca_.leaf("app.test")), 100ms);
  int fd = connectTo(address());
  (void)::write(fd, "\x16\x03\x01", 3);  // the start of a record, and no more
  auto start = Clock::now();
  EXPECT_EQ(readToEnd(fd), "");
  EXPECT_LT(Clock::now() - start, 1s);
  ::close(fd);
  auto lines = logsOnce("timeout");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex("http: TLS handshake error from 127\\.0\\.0\\.1:[0-9]+: "
                                     "read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: i/o timeout"));
}

// A TLS connection of the test's own: the side a TLS listener accepted, and the client that
// dialed it, before its handshake. The accept runs as a task of its own.
struct AcceptedTLS {
  TestCA ca;
  std::shared_ptr<Conn> server;
  std::unique_ptr<RawTLS> client;
};
void acceptTLS(AcceptedTLS& c) {
  auto ln = Listener::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  (*ln)->useTLS(*TLSConfig::fromPEM(c.ca.leaf("app.test")));
  base::TaskGroup accepting("test");
  ASSERT_TRUE(accepting.start("accept", [&] {
    auto got = (*ln)->accept();
    ASSERT_TRUE(got);
    c.server = std::move(*got);
  }));
  c.client = std::make_unique<RawTLS>((*ln)->address(), ClientSettings{.caPEM = c.ca.pem()});
  accepting.wait();
  ASSERT_TRUE(c.server);
}

// The connection itself: a read that waits holds up no write from another thread, closeWrite
// ends the stream the TLS way, and cancel ends a blocked read.
TEST(TLSConn, ReadsAndWritesAtOnceCloseNotifyAndCancel) {
  AcceptedTLS pair;
  ASSERT_NO_FATAL_FAILURE(acceptTLS(pair));
  std::shared_ptr<Conn>& server = pair.server;
  RawTLS& client = *pair.client;
  auto* tls = dynamic_cast<TLSConn*>(server.get());
  ASSERT_NE(tls, nullptr);
  server->setReadDeadline(Clock::now() + 5s);  // a read that holds the writer up fails, not hangs

  std::string got;
  base::Result<size_t> last = size_t{0};
  base::Event ping;
  std::thread reader([&] {
    char buf[64];
    auto n = server->readSome(buf, sizeof buf);  // the handshake, then "ping"
    if (n) got.assign(buf, *n);
    ping.set();
    last = server->readSome(buf, sizeof buf);  // waits until the cancel
  });
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.write("ping"));
  ASSERT_TRUE(ping.waitFor(3s));
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(tls->alpnProtocol(), "http/1.1");

  ASSERT_TRUE(server->writeAll("pong"));
  EXPECT_EQ(client.read(), "pong");
  server->closeWrite();
  EXPECT_EQ(client.read(), "");
  EXPECT_EQ(client.lastError, SSL_ERROR_ZERO_RETURN) << "the stream ended with close_notify";

  std::this_thread::sleep_for(20ms);
  auto start = Clock::now();
  server->cancel();
  reader.join();
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_FALSE(last);
  EXPECT_TRUE(base::is(last.error(), errClosed()));
}

// A large write goes out in few sends, gathered, and a small socket buffer makes every part of
// that wait for room: the bytes still arrive whole and in order, the small write after them
// comes after them, and the close after all of it.
TEST(TLSConn, AGatheredLargeWriteArrivesWholeAndInOrder) {
  AcceptedTLS pair;
  ASSERT_NO_FATAL_FAILURE(acceptTLS(pair));
  std::shared_ptr<Conn>& server = pair.server;
  RawTLS& client = *pair.client;
  const int small = 16 << 10;
  ASSERT_EQ(::setsockopt(server->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  server->setWriteDeadline(Clock::now() + 20s);

  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  base::Status first, second, tail;
  base::TaskGroup writing("test");
  ASSERT_TRUE(writing.start("writer", [&] {
    char buf[16];
    (void)server->readSome(buf, sizeof buf);  // the handshake, then "go"
    first = server->writeAll(std::string_view(big).substr(0, big.size() / 3));
    second = server->writeAll(std::string_view(big).substr(big.size() / 3));
    tail = server->writeAll("tail");
    server->closeWrite();
  }));
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.write("go"));
  std::this_thread::sleep_for(100ms);  // the writer meets a full socket
  std::string got;
  for (std::string more; (more = client.read(64 << 10)).size() > 0;) got += more;
  writing.wait();
  EXPECT_TRUE(first) << first.error().message();
  EXPECT_TRUE(second) << second.error().message();
  EXPECT_TRUE(tail) << tail.error().message();
  EXPECT_EQ(client.lastError, SSL_ERROR_ZERO_RETURN) << "the stream ended with close_notify, after the data";
  ASSERT_EQ(got.size(), big.size() + 4);
  EXPECT_TRUE(got.compare(0, big.size(), big) == 0) << "the bytes came out of order or changed";
  EXPECT_EQ(got.substr(big.size()), "tail");
}

// A gathered write's parts arrive joined, in as few records as their length needs: a record
// takes from as many parts as fill it, so a chunk's size line and its end share the records of
// its bytes (each alone cost the reader two reads of the socket). A small socket buffer makes
// every gathered send wait for room.
TEST(TLSConn, AGatheredWriteFillsItsRecordsFromEveryPart) {
  constexpr size_t kRecord = 16 << 10;
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  } cases[] = {
      {"a chunk: its size line, its bytes, its end", {6, 65536, 2}},
      {"a head and a small body", {300, 100}},
      {"empty parts among them", {0, 3, 0, 0, 5, 0}},
      {"whole records", {kRecord, kRecord}},
      {"a part just over a record, the next just under", {kRecord + 1, kRecord - 1}},
      {"many small parts", std::vector<size_t>(10, 4000)},
      {"more than is gathered before a send", {5, 700000, 2, 300000, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcceptedTLS pair;
    ASSERT_NO_FATAL_FAILURE(acceptTLS(pair));
    const int small = 16 << 10;
    ASSERT_EQ(::setsockopt(pair.server->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    pair.server->setDeadline(Clock::now() + 20s);
    std::vector<std::string> parts;
    std::string want;
    for (size_t k = 0; k < c.sizes.size(); ++k) {
      std::string p(c.sizes[k], '\0');
      for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + (k * 7 + i / 1000 + i) % 26);
      want += p;
      parts.push_back(std::move(p));
    }
    const std::vector<std::string_view> views(parts.begin(), parts.end());
    base::Status wrote;
    base::TaskGroup writing("test");
    ASSERT_TRUE(writing.start("writer", [&] {
      char buf[16];
      (void)pair.server->readSome(buf, sizeof buf);  // the handshake, then "go"
      wrote = pair.server->writeGathered(views);
      pair.server->closeWrite();
    }));
    RawTLS& client = *pair.client;
    ASSERT_TRUE(client.handshake());
    client.countRecords();
    ASSERT_TRUE(client.write("go"));
    std::string got;
    for (std::string more; (more = client.read(64 << 10)).size() > 0;) got += more;
    writing.wait();
    EXPECT_TRUE(wrote) << wrote.error().message();
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "bytes sent twice, left out or out of order";
    EXPECT_EQ(client.records, static_cast<int>((want.size() + kRecord - 1) / kRecord));
  }
}

// The heap's bytes in use.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return ::mallinfo2().uordblks;
#endif
}

// Requests back to back keep OpenSSL's record buffers (two of some 17 KiB), which a connection
// gives back when it is to be idle and while a read waits for the peer (a tunnel's quiet
// side): the heap holds them between one request and the next, and not at those times. Each
// pair of figures is taken with the same threads alive, as a thread's own allocations would
// blur them.
TEST(TLSConn, KeepsItsBuffersWhileBusyAndGivesThemBackToWait) {
  constexpr size_t kBuffers = 30 << 10;
  AcceptedTLS pair;
  ASSERT_NO_FATAL_FAILURE(acceptTLS(pair));
  std::shared_ptr<Conn>& server = pair.server;
  RawTLS& client = *pair.client;
  server->setDeadline(Clock::now() + 10s);
  // The request read, and answered.
  auto answer = [&] {
    char buf[16];
    auto n = server->readSome(buf, sizeof buf);
    return n && std::string_view(buf, *n) == "ping" && server->writeAll("pong");
  };
  {
    base::TaskGroup handshake("test");
    bool answered = false;
    ASSERT_TRUE(handshake.start("server", [&] {
      answered = answer();
      // A task's thread is let go, not joined: OpenSSL's state of the thread (its error queue)
      // would otherwise go only with the thread, which may be after this process was checked
      // for leaks at its exit.
      OPENSSL_thread_stop();
    }));
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.write("ping"));
    EXPECT_EQ(client.read(), "pong");
    handshake.wait();
    ASSERT_TRUE(answered);
  }
  // A request whose bytes are there when it is read, as one sent back to back.
  auto backToBack = [&] {
    ASSERT_TRUE(client.write("ping"));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(answer());
    EXPECT_EQ(client.read(), "pong");
  };
  ASSERT_NO_FATAL_FAILURE(backToBack());
  const size_t busy = heapInUse();
  server->idle();
  const size_t idle = heapInUse();
  EXPECT_GE(busy, idle + kBuffers) << "no buffers kept after the request, or none given back when idle";
  ASSERT_NO_FATAL_FAILURE(backToBack());
  EXPECT_GE(heapInUse(), idle + kBuffers) << "the buffers taken again are not kept";

  base::TaskGroup tasks("test");
  base::Event answered, done;
  ASSERT_TRUE(tasks.start("server", [&] {
    if (answer()) answered.set();
    (void)done.waitFor(10s);
    OPENSSL_thread_stop();  // as the handshake's task above
  }));
  std::this_thread::sleep_for(100ms);  // the read waits: the client is quiet
  const size_t waiting = heapInUse();
  ASSERT_TRUE(client.write("ping"));
  EXPECT_EQ(client.read(), "pong");
  ASSERT_TRUE(answered.waitFor(5s));
  EXPECT_GE(heapInUse(), waiting + kBuffers) << "buffers kept while a read waits";
  done.set();
  tasks.wait();
}

// One thread's large writes to two connections, taking turns: the room each gathered in goes
// back to the thread when sent and serves the other's next write, and neither stream takes a
// byte of the other's.
TEST(TLSConn, LargeWritesTakingTurnsOnOneThreadEachArriveWhole) {
  AcceptedTLS pairs[2];
  for (auto& p : pairs) ASSERT_NO_FATAL_FAILURE(acceptTLS(p));
  auto piece = [](int conn, int round) {
    std::string s((300 << 10) + 7 * round, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i / 1000 + conn * 5 + round * 3) % 26);
    return s;
  };
  constexpr int kRounds = 4;
  base::Status written[2];
  std::string got[2];
  base::TaskGroup tasks("test");
  ASSERT_TRUE(tasks.start("writer", [&] {
    char buf[16];
    for (auto& p : pairs) {
      p.server->setWriteDeadline(Clock::now() + 20s);
      (void)p.server->readSome(buf, sizeof buf);  // the handshake, then "go"
    }
    for (int round = 0; round < kRounds; ++round)
      for (int c = 0; c < 2; ++c)
        if (written[c]) written[c] = pairs[c].server->writeAll(piece(c, round));
    for (auto& p : pairs) p.server->closeWrite();
  }));
  for (int c = 0; c < 2; ++c) {
    ASSERT_TRUE(tasks.start("reader", [&, c] {
      RawTLS& client = *pairs[c].client;
      if (!client.handshake() || !client.write("go")) return;
      for (std::string more; (more = client.read(64 << 10)).size() > 0;) got[c] += more;
    }));
  }
  tasks.wait();
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(written[c]) << written[c].error().message();
    std::string want;
    for (int round = 0; round < kRounds; ++round) want += piece(c, round);
    ASSERT_EQ(got[c].size(), want.size());
    EXPECT_TRUE(got[c] == want) << "the bytes came out of order, changed, or from the other stream";
  }
}

}  // namespace
}  // namespace httpx
