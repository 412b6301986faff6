#pragma once
// TLS for the server side of a connection, through OpenSSL: a listener set to use TLS hands out
// connections that speak TLS, their handshake done at the first read or write (so the accept
// loop never waits on a slow client, and the server's header deadline bounds the handshake
// too; the server's worker drives it with readNow as far as the client's bytes go). TLS 1.2 and 1.3 only, ALPN
// "http/1.1" only (the server speaks HTTP/1.1), resumption by session tickets.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/httpx/conn.hpp"

namespace httpx {

// A certificate chain (leaf first) and its private key, both PEM.
struct PEMPair {
  std::string certPEM;
  std::string keyPEM;
  bool operator==(const PEMPair&) const = default;
};

// What a TLS listener presents. The source is asked at each handshake, so a renewed certificate
// is used from the next connection on; a pair equal to the last one reuses its parsed form.
class TLSConfig {
 public:
  using Source = std::function<base::Result<PEMPair>()>;
  // A fixed pair; an error when it doesn't parse or the key doesn't match the certificate.
  static base::Result<std::shared_ptr<TLSConfig>> fromPEM(const PEMPair& pair);
  // A pair fetched at each handshake; a failure (of the source, or a pair that doesn't parse)
  // fails that handshake only, with the source's error as its reason. The source is called
  // from the connections' threads, several at once, and the handshake waits for it: it should
  // answer from memory, going further only for a renewal.
  static std::shared_ptr<TLSConfig> fromSource(Source source);

  struct Impl;
  explicit TLSConfig(std::unique_ptr<Impl> impl);
  ~TLSConfig();
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The payload of the error that a TLS connection's reads and writes return once its handshake
// has failed. The error's text is the reason, in Go's words where they exist ("EOF", "read tcp
// 127.0.0.1:443->127.0.0.1:50000: i/o timeout", "remote error: tls: bad certificate"); an end
// by a deadline or a cancel still counts as errTimeout or errClosed.
struct TLSHandshakeFailure {
  // The client spoke plain HTTP. It was answered, as Go does, with a plain 400 saying so, and
  // the failure is no news for a log.
  bool plainHTTP = false;
};

// The server side of TLS over an accepted socket. One thread may read while another writes (a
// tunnel's two directions); OpenSSL's state is locked only around each call, never across a
// wait, so a read waiting for the peer holds no write up.
class TLSConn final : public Conn {
 public:
  TLSConn(int fd, std::shared_ptr<TLSConfig> config);
  ~TLSConn() override;

  // Runs the handshake unless it is done; the first read or write does it too. Its failure is
  // final: every later call gives the same error.
  base::Status handshake();
  base::Result<size_t> readSome(char* buf, size_t n) override;
  base::Result<size_t> readNow(char* buf, size_t n) override;
  bool buffered() const override;
  base::Status writeAll(std::string_view data) override;
  base::Status writeGathered(std::span<const std::string_view> parts) override;
  void idle() override;
  // Sends close_notify (once the handshake is done), then ends our side of the socket.
  void closeWrite() override;
  // The protocol agreed through ALPN ("http/1.1"), "" when the client offered none.
  std::string alpnProtocol() const;

  struct State;

 private:
  // Runs an OpenSSL call (which gives its SSL_get_error code) under the lock until it
  // succeeds, waiting outside the lock for what it wants of the socket, within the deadline of
  // dir; with peek, errWouldBlock instead of waiting for the peer's bytes. False at the end of
  // the stream; the error when it fails or a wait ends first (waitedFor then says "read" or
  // "write").
  base::Result<bool> drive(const std::function<int()>& call, Direction dir, bool peek = false,
                           const char** waitedFor = nullptr);
  base::Status handshake(Direction dir, bool peek);
  base::Result<size_t> read(char* buf, size_t n, bool peek);
  // Writes data as records of at most 16 KiB, kept in the gather until a flush when gather.
  base::Status writeRecords(std::string_view data, bool gather);
  // The error behind a failed call. Its definition says it needs the lock (REQUIRES(s_->mu)),
  // as do the two below: only there is State whole.
  base::Error failure(int sslError);
  // OpenSSL's record buffers: kept from a read on, so that requests back to back don't each
  // take and free them (two blocks of 17 KiB, above what a thread's cache keeps, so each went
  // through the heap's shared lock); given back by idle and before a read waits, as OpenSSL
  // gives them back after each record otherwise.
  void keepBuffers();
  void releaseBuffers();
  // A write that failed: the stream takes no more writes, and e is returned.
  base::Status giveUpWriting(const base::Error& e);
  // Go's "read tcp A->B: why".
  std::string netText(std::string_view op, std::string_view why) const;
  std::shared_ptr<TLSConfig> config_;
  std::unique_ptr<State> s_;
};

}  // namespace httpx
