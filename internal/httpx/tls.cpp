#include "internal/httpx/tls.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "internal/base/mutex.hpp"

namespace httpx {

namespace {

// Mozilla's "intermediate" choice for TLS 1.2: forward secrecy and AEAD only. TLS 1.3 keeps
// OpenSSL's own suites, which are all sound.
constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Go's answer to a client that sends plain HTTP to a TLS port.
constexpr std::string_view kPlainHTTPAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// ---- the certificate pair ----

struct ParsedPair {
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509) * chain = nullptr;  // the certificates after the leaf
  ParsedPair() = default;
  ParsedPair(const ParsedPair&) = delete;
  ParsedPair& operator=(const ParsedPair&) = delete;
  ~ParsedPair() {
    X509_free(leaf);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
  }
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memBio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Checked as Go's tls.X509KeyPair checks, with its texts.
base::Result<std::shared_ptr<const ParsedPair>> parsePair(const PEMPair& pair) {
  auto p = std::make_shared<ParsedPair>();
  p->chain = sk_X509_new_null();
  if (!p->chain) return base::fail("tls: out of memory");
  BioPtr certs = memBio(pair.certPEM);
  while (X509* x = certs ? PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr) : nullptr) {
    if (!p->leaf) {
      p->leaf = x;
    } else if (!sk_X509_push(p->chain, x)) {
      X509_free(x);
      return base::fail("tls: out of memory");
    }
  }
  ERR_clear_error();  // the read that found no more
  if (!p->leaf) {
    if (pair.certPEM.find("-----BEGIN CERTIFICATE-----") != std::string::npos)
      return base::fail("tls: failed to parse certificate");
    return base::fail("tls: failed to find any PEM data in certificate input");
  }
  BioPtr key = memBio(pair.keyPEM);
  p->key = key ? PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr) : nullptr;
  ERR_clear_error();
  if (!p->key) {
    if (pair.keyPEM.find("-----BEGIN") != std::string::npos) return base::fail("tls: failed to parse private key");
    return base::fail("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(p->leaf, p->key) != 1) {
    ERR_clear_error();
    return base::fail("tls: private key does not match public key");
  }
  return std::shared_ptr<const ParsedPair>(std::move(p));
}

// ---- the socket under OpenSSL ----

// OpenSSL reads and writes the non-blocking socket through this, so that a write to a peer
// that has gone fails with EPIPE instead of raising SIGPIPE, and the errno of a failure is kept
// for its error text.
//
// A large write's records are gathered and go out together: each record sent on its own made a
// system call for every 16 KiB, most of a large answer's cost. Whatever writes next (a record of
// a read's, an alert, the close) sends what is gathered first, so the records keep their order.
struct SocketIO {
  int fd = -1;
  int err = 0;              // errno of the last failed call
  const char* op = "read";  // and which call it was
  bool gather = false;      // records written now wait in out
  std::string out;          // records gathered, not yet sent from sent on
  size_t sent = 0;
};

constexpr size_t kGatherMax = 256 << 10;  // gathered at most, before they go

// The room of a thread's last gathering, emptied, for its next one. A large answer's pieces
// come one after another, and a fresh room for each cost more than filling it: glibc gives a
// freed block that large back to the system (madvise or munmap, whose TLB flush interrupts every
// CPU the process runs on) and the next one faults its pages in again. The room is still the
// connection's only while it gathers, so an idle connection keeps none, and a thread at most
// one; a fiber keeps its thread across waits, and none is taken or given back across one.
thread_local std::string spareRoom;

// Room for gathering, taken when out has none.
void takeRoom(SocketIO* io) {
  if (!io->out.empty() || io->out.capacity() >= kGatherMax) return;
  if (spareRoom.capacity() >= kGatherMax)
    io->out.swap(spareRoom);
  else
    io->out.reserve(kGatherMax);
}

// Sends what is gathered: 1 once all of it has gone, 0 when the socket takes no more now, -1 on
// a failure (in err). The room goes to the thread's spare once it is empty.
int flushGathered(SocketIO* io) {
  while (io->sent < io->out.size()) {
    const size_t left = io->out.size() - io->sent;
    ssize_t n = ::send(io->fd, io->out.data() + io->sent, left, MSG_NOSIGNAL);
    if (n >= 0) {
      io->sent += static_cast<size_t>(n);
      // A short send filled the socket: asking again would only be told so. The peer's next
      // read makes room and wakes the wait for it, as an EAGAIN would have.
      if (static_cast<size_t>(n) < left) return 0;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    io->err = errno;
    io->op = "write";
    return -1;
  }
  io->out.clear();
  io->sent = 0;
  if (spareRoom.capacity() < io->out.capacity()) spareRoom.swap(io->out);
  std::string().swap(io->out);
  return 1;
}

int bioWrite(BIO* b, const char* data, int len) {
  auto* io = static_cast<SocketIO*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const size_t size = static_cast<size_t>(len);
  // At most kGatherMax waits to be sent. What has gone stays in front of it until all has,
  // rather than the rest being copied up, so the room is at most twice that.
  if (io->gather && io->out.size() - io->sent + size <= kGatherMax && io->out.size() + size <= 2 * kGatherMax) {
    takeRoom(io);
    io->out.append(data, size);
    return len;
  }
  if (!io->out.empty()) {
    const int f = flushGathered(io);
    if (f < 0) return -1;
    if (f == 0) {
      BIO_set_retry_write(b);  // OpenSSL hands the same bytes again
      return -1;
    }
    if (io->gather) {
      takeRoom(io);
      io->out.append(data, size);
      return len;
    }
  }
  for (;;) {
    ssize_t n = ::send(io->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else {
      io->err = errno;
      io->op = "write";
    }
    return -1;
  }
}

int bioRead(BIO* b, char* data, int len) {
  auto* io = static_cast<SocketIO*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::read(io->fd, data, static_cast<size_t>(len));
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
    } else {
      io->err = errno;
      io->op = "read";
    }
    return -1;
  }
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static const BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "httpx socket");
    if (meth) {
      BIO_meth_set_write(meth, bioWrite);
      BIO_meth_set_read(meth, bioRead);
      BIO_meth_set_ctrl(meth, bioCtrl);
      BIO_meth_set_create(meth, bioCreate);
    }
    return meth;
  }();
  return m;
}

// The reason of an OpenSSL failure: an alert from the peer as Go words it ("remote error: tls:
// bad certificate"), else OpenSSL's reason.
std::string sslReason(unsigned long code) {
  if (code == 0) return "tls: internal error";
  int reason = ERR_GET_REASON(code);
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
    return fmt::format("remote error: tls: {}", SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET));
  const char* text = ERR_reason_error_string(code);
  return fmt::format("tls: {}", text ? text : "handshake failure");
}

// ALPN: "http/1.1" or, for a client that offers only protocols we don't speak, no handshake.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char ours[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

int certCallback(SSL* ssl, void* arg);

}  // namespace

// ---- TLSConfig ----

struct TLSConfig::Impl {
  SSL_CTX* ctx = nullptr;
  Source source;
  base::Mutex mu;
  PEMPair last GUARDED_BY(mu);
  std::shared_ptr<const ParsedPair> parsed GUARDED_BY(mu);

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { SSL_CTX_free(ctx); }

  // The pair to present now. The source runs without the lock: it may take a while, and other
  // handshakes need not wait for it.
  base::Result<std::shared_ptr<const ParsedPair>> current() {
    auto pair = source();
    if (!pair) return base::fail(pair.error());
    {
      base::MutexLock lock(mu);
      if (parsed && *pair == last) return parsed;
    }
    auto p = parsePair(*pair);
    if (!p) return base::fail(p.error());
    base::MutexLock lock(mu);
    last = std::move(*pair);
    parsed = *p;
    return *p;
  }
};

TLSConfig::TLSConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSConfig::~TLSConfig() = default;

std::shared_ptr<TLSConfig> TLSConfig::fromSource(Source source) {
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(source);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A clean end of the stream without close_notify is an end, as in Go: HTTP's own framing
    // tells a cut body from a whole one.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
    // A record is read in one system call with what follows it, not its 5-byte header first
    // and the rest in a second: every read waits for a record anyway.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_cipher_list(ctx, kCiphers12);
    // Resumption by tickets only, as Go's server does: no session cache growing with clients.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
    SSL_CTX_set_cert_cb(ctx, certCallback, impl.get());
  }
  ERR_clear_error();
  impl->ctx = ctx;
  return std::make_shared<TLSConfig>(std::move(impl));
}

base::Result<std::shared_ptr<TLSConfig>> TLSConfig::fromPEM(const PEMPair& pair) {
  auto parsed = parsePair(pair);
  if (!parsed) return base::fail(parsed.error());
  auto config = fromSource([pair]() -> base::Result<PEMPair> { return pair; });
  TLSConfig::Impl& impl = config->impl();
  base::MutexLock lock(impl.mu);
  impl.last = pair;
  impl.parsed = std::move(*parsed);
  return config;
}

// ---- TLSConn ----

struct TLSConn::State {
  // Set at the start; every OpenSSL call on it, and on io through it, runs under mu (in drive).
  SSL* ssl = nullptr;
  SocketIO io;
  base::Mutex mu;
  bool handshook GUARDED_BY(mu) = false;
  bool plainHTTP GUARDED_BY(mu) = false;
  std::optional<base::Error> handshakeErr GUARDED_BY(mu);  // final
  // The config's source failed in this handshake; set by the certificate callback, which
  // OpenSSL calls inside a handshake's call, under mu.
  std::optional<base::Error> certErr;
  std::optional<base::Error> fatal GUARDED_BY(mu);  // OpenSSL failed: it allows no further call
  // A write gave up inside a record: the stream can't take another.
  std::optional<base::Error> writeErr GUARDED_BY(mu);
  bool shutdownSent GUARDED_BY(mu) = false;
  bool keepingBuffers GUARDED_BY(mu) = false;  // OpenSSL's release after each record is off
  const char* network = "tcp";
};

namespace {

int certCallback(SSL* ssl, void* arg) {
  auto* impl = static_cast<TLSConfig::Impl*>(arg);
  auto* st = static_cast<TLSConn::State*>(SSL_get_app_data(ssl));
  base::Result<std::shared_ptr<const ParsedPair>> pair = base::fail("tls: no certificate");
  try {
    pair = impl->current();
  } catch (const std::exception& e) {
    pair = base::fail(fmt::format("tls: getting the certificate: {}", e.what()));
  }
  if (!pair) {
    if (st) st->certErr = pair.error();
    return 0;
  }
  const ParsedPair& p = **pair;
  return SSL_use_cert_and_key(ssl, p.leaf, p.key, p.chain, 1) == 1 ? 1 : 0;
}

}  // namespace

TLSConn::TLSConn(int fd, std::shared_ptr<TLSConfig> config)
    : Conn(fd), config_(std::move(config)), s_(std::make_unique<State>()) {
  s_->io.fd = fd;
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX) s_->network = "unix";
  SSL_CTX* ctx = config_ ? config_->impl().ctx : nullptr;
  const BIO_METHOD* method = socketMethod();
  BIO* bio = ctx && method ? BIO_new(method) : nullptr;
  s_->ssl = bio ? SSL_new(ctx) : nullptr;
  if (!s_->ssl) {
    BIO_free(bio);
    ERR_clear_error();
    s_->handshakeErr = base::Error::withPayload("tls: out of memory", TLSHandshakeFailure{});
    return;
  }
  BIO_set_data(bio, &s_->io);
  SSL_set_bio(s_->ssl, bio, bio);
  SSL_set_accept_state(s_->ssl);
  SSL_set_app_data(s_->ssl, s_.get());
}

TLSConn::~TLSConn() { SSL_free(s_->ssl); }

std::string TLSConn::netText(std::string_view op, std::string_view why) const {
  return fmt::format("{} {} {}->{}: {}", op, s_->network, localAddr(), remoteAddr(), why);
}

base::Error TLSConn::failure(int sslError) REQUIRES(s_->mu) {
  if (sslError == SSL_ERROR_SYSCALL && s_->io.err != 0) {
    base::Error sys = base::sysError(s_->io.op, "", s_->io.err);
    return base::Error::wrapping(netText(s_->io.op, sys.message()), sys);
  }
  if (s_->certErr) return *s_->certErr;
  unsigned long code = ERR_peek_error();
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_HTTP_REQUEST) {
    s_->plainHTTP = true;
    (void)::send(s_->io.fd, kPlainHTTPAnswer.data(), kPlainHTTPAnswer.size(), MSG_NOSIGNAL);
    ::shutdown(s_->io.fd, SHUT_WR);
    // What the client has sent already is read, so that the close doesn't reset the
    // connection under the answer before the client has read it.
    char buf[4096];
    for (int i = 0; i < 16 && ::read(s_->io.fd, buf, sizeof buf) > 0; ++i) {
    }
    return base::Error("client sent an HTTP request to an HTTPS server");
  }
  if (sslError == SSL_ERROR_SYSCALL && code == 0) return base::Error("EOF");
  return base::Error(sslReason(code));
}

base::Result<bool> TLSConn::drive(const std::function<int()>& call, Direction dir, bool peek, const char** waitedFor) {
  for (;;) {
    if (cancelled()) return base::fail(errClosed());
    int e;
    {
      base::MutexLock lock(s_->mu);
      if (s_->fatal) return base::fail(*s_->fatal);
      ERR_clear_error();
      s_->io.err = 0;
      e = call();
      if (e == SSL_ERROR_NONE) return true;
      // A cancel shuts the socket down: what the call met then is no word of the peer's.
      if (cancelled()) {
        ERR_clear_error();
        return base::fail(errClosed());
      }
      if (e == SSL_ERROR_ZERO_RETURN) return false;
      if (e == SSL_ERROR_SYSCALL && s_->io.err == 0 && ERR_peek_error() == 0 && !s_->certErr) {
        // The peer ended the stream where a record could begin.
        ERR_clear_error();
        return false;
      }
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        s_->fatal = failure(e);
        ERR_clear_error();
        return base::fail(*s_->fatal);
      }
      // A read that waits may wait long (a tunnel's quiet side): nothing is kept meanwhile.
      if (e == SSL_ERROR_WANT_READ && !peek) releaseBuffers();
    }
    const bool reading = e == SSL_ERROR_WANT_READ;
    if (reading && peek) return base::fail(errWouldBlock());
    if (waitedFor) *waitedFor = reading ? "read" : "write";
    if (auto s = wait(dir, reading ? POLLIN : POLLOUT); !s) return base::fail(s.error());
  }
}

base::Status TLSConn::handshake() { return handshake(Direction::read, false); }

base::Status TLSConn::handshake(Direction dir, bool peek) {
  {
    base::MutexLock lock(s_->mu);
    if (s_->handshook) return {};
    if (s_->handshakeErr) return base::fail(*s_->handshakeErr);
  }
  const char* waitedFor = nullptr;
  SSL* ssl = s_->ssl;
  auto r = drive(
      [ssl] {
        int rc = SSL_do_handshake(ssl);
        return rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
      },
      dir, peek, &waitedFor);
  if (!r && base::is(r.error(), errWouldBlock())) return base::fail(r.error());  // not over yet
  base::MutexLock lock(s_->mu);
  if (s_->handshook) return {};  // another thread finished it meanwhile
  if (r && *r) {
    s_->handshook = true;
    return {};
  }
  if (!s_->handshakeErr) {
    const TLSHandshakeFailure payload{s_->plainHTTP};
    if (r) {
      s_->handshakeErr = base::Error::withPayload("EOF", payload);
    } else if (base::is(r.error(), errTimeout()) || base::is(r.error(), errClosed())) {
      s_->handshakeErr =
          base::Error::withPayload(netText(waitedFor ? waitedFor : "read", r.error().message()), payload, r.error());
    } else {
      s_->handshakeErr = base::Error::withPayload(r.error().message(), payload, r.error());
    }
  }
  return base::fail(*s_->handshakeErr);
}

base::Result<size_t> TLSConn::readSome(char* buf, size_t n) { return read(buf, n, false); }
base::Result<size_t> TLSConn::readNow(char* buf, size_t n) { return read(buf, n, true); }

base::Result<size_t> TLSConn::read(char* buf, size_t n, bool peek) {
  if (auto s = handshake(Direction::read, peek); !s) return base::fail(s.error());
  if (n == 0) return size_t{0};
  size_t got = 0;
  SSL* ssl = s_->ssl;
  auto r = drive(
      [&]() REQUIRES(s_->mu) {
        // Before the read: OpenSSL's release would free the read buffer within it.
        keepBuffers();
        return SSL_read_ex(ssl, buf, n, &got) == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, 0);
      },
      Direction::read, peek);
  if (!r) return base::fail(r.error());
  return *r ? got : size_t{0};
}

void TLSConn::keepBuffers() REQUIRES(s_->mu) {
  if (s_->keepingBuffers) return;
  SSL_clear_mode(s_->ssl, SSL_MODE_RELEASE_BUFFERS);
  s_->keepingBuffers = true;
}

void TLSConn::releaseBuffers() REQUIRES(s_->mu) {
  if (!s_->keepingBuffers) return;
  SSL_set_mode(s_->ssl, SSL_MODE_RELEASE_BUFFERS);
  // Not while bytes wait in them (a record half read, or read and not yet taken: OpenSSL
  // before 3.0.14 freed those from under the record), nor while a record is half sent, which
  // OpenSSL refuses: its own release frees them once that is through.
  if (SSL_has_pending(s_->ssl) == 0) (void)SSL_free_buffers(s_->ssl);
  s_->keepingBuffers = false;
}

void TLSConn::idle() {
  base::MutexLock lock(s_->mu);
  if (s_->ssl) releaseBuffers();
}

bool TLSConn::buffered() const {
  base::MutexLock lock(s_->mu);
  return s_->ssl != nullptr && SSL_has_pending(s_->ssl) == 1;
}

base::Status TLSConn::writeAll(std::string_view data) {
  const std::string_view parts[] = {data};
  return writeGathered(parts);
}

base::Status TLSConn::writeGathered(std::span<const std::string_view> parts) {
  if (auto s = handshake(Direction::write, false); !s) return s;
  constexpr size_t kRecord = SSL3_RT_MAX_PLAIN_LENGTH;
  size_t total = 0, last = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    total += parts[i].size();
    if (!parts[i].empty()) last = i;
  }
  // More than a record's worth is gathered, to go out in as few sends as the socket takes. The
  // choice is the whole write's: made for what is left, a large write's last record went out in
  // a send of its own.
  const bool gather = total > kRecord;
  // A record is filled from as many parts as it takes, copied into stage; a part's whole
  // records, and the last part's rest, go from where they are. So a chunk's size line shares
  // its first record and its end the last, where records of their own cost the reader two reads
  // each. stage is the call's own: another fiber may write while this one waits.
  std::string stage;
  auto putStage = [&] {
    auto s = writeRecords(stage, gather);
    stage.clear();
    return s;
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    while (!p.empty()) {
      if (stage.empty() && (p.size() >= kRecord || i == last)) {
        const size_t n = i == last ? p.size() : p.size() - p.size() % kRecord;
        if (auto s = writeRecords(p.substr(0, n), gather); !s) return s;
        p.remove_prefix(n);
        continue;
      }
      if (stage.empty()) stage.reserve(kRecord);
      const size_t take = std::min(kRecord - stage.size(), p.size());
      stage.append(p.substr(0, take));
      p.remove_prefix(take);
      if (stage.size() == kRecord)
        if (auto s = putStage(); !s) return s;
    }
  }
  if (!stage.empty())
    if (auto s = putStage(); !s) return s;
  // Written is sent: what was gathered goes before this returns.
  auto r = drive(
      [&] {
        const int f = s_->io.out.empty() ? 1 : flushGathered(&s_->io);
        return f > 0 ? SSL_ERROR_NONE : f == 0 ? SSL_ERROR_WANT_WRITE : SSL_ERROR_SYSCALL;
      },
      Direction::write);
  if (!r) return giveUpWriting(r.error());
  return {};
}

base::Status TLSConn::writeRecords(std::string_view data, bool gather) {
  SSL* ssl = s_->ssl;
  // Each SSL_write_ex takes a record (partial writes are on).
  while (!data.empty()) {
    {
      base::MutexLock lock(s_->mu);
      if (s_->writeErr) return base::fail(*s_->writeErr);
      if (s_->shutdownSent) return base::fail("tls: protocol is shutdown");
    }
    size_t put = 0;
    auto r = drive(
        [&] {
          s_->io.gather = gather;
          const int rc = SSL_write_ex(ssl, data.data(), data.size(), &put);
          s_->io.gather = false;
          return rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, 0);
        },
        Direction::write);
    if (!r) return giveUpWriting(r.error());
    if (!*r) return base::fail("tls: protocol is shutdown");
    data.remove_prefix(put);
  }
  return {};
}

base::Status TLSConn::giveUpWriting(const base::Error& e) {
  // OpenSSL holds the part of a record it could not send, and a retry must send the same
  // bytes: after giving up, as in Go, the stream takes no more writes.
  base::MutexLock lock(s_->mu);
  if (!s_->writeErr) s_->writeErr = e;
  return base::fail(e);
}

void TLSConn::closeWrite() {
  bool notify;
  {
    base::MutexLock lock(s_->mu);
    notify = s_->handshook && !s_->fatal && !s_->writeErr && !s_->shutdownSent;
    s_->shutdownSent = true;
  }
  if (notify) {
    SSL* ssl = s_->ssl;
    // 0 once our close_notify is out: the peer's own is not waited for.
    (void)drive(
        [ssl] {
          int rc = SSL_shutdown(ssl);
          return rc >= 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
        },
        Direction::write);
  }
  ::shutdown(fd(), SHUT_WR);
}

std::string TLSConn::alpnProtocol() const {
  base::MutexLock lock(s_->mu);
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  if (s_->ssl) SSL_get0_alpn_selected(s_->ssl, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : "";
}

}  // namespace httpx
