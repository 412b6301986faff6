/*
 * Fetches updates over HTTP with one shared client that follows no redirects. The index and its
 * signature, each at most 4 KB, are read whole; the release archive streams into
 * bin/zantrobel.download while its SHA-256 is computed and compared with the index's entry. The
 * binary is then taken out of the gzip tar archive into bin/zantrobel.next with libarchive.
 * Transport failures are logged and reworded into short reasons, a refused proxy CONNECT carrying
 * a proxyRefused payload. Each output file is created afresh with O_EXCL and unlinked again when a
 * step after its creation fails.
 */
#include "connector/update/download.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "internal/base/fdio.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/uniquefd.hpp"
#include "internal/httpx/server.hpp"

namespace connector {

namespace {

// fetchSmall asks for one byte more than this, so a body of 4097 bytes is told apart from one of
// exactly 4096.
constexpr size_t kSmallCap = 4096;

// Closes a file written to, which may fail only there.
base::Status closeWritten(base::UniqueFd& fd, const std::string& path) {
  if (int e = fd.close(); e != 0) return base::fail(base::sysError("close", path, e));
  return {};
}

// Lowercase hex, high nibble first, two characters per byte: 0xA5 gives "a5". The index's digest
// is compared with this exactly, so it has to be lowercase too.
std::string hexOf(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Only these kinds are reworded through netError; any other failure of send goes back unchanged.
bool isNetworkError(const base::Error& err) {
  return base::as<httpx::TransportError>(err) != nullptr || base::is(err, base::errCanceled()) ||
         base::is(err, base::errDeadlineExceeded());
}

// A transport failure as this package words it: a refused CONNECT becomes a proxyRefused.
base::Error transportError(const base::Error& err) {
  // Any transport error that isn't a refused CONNECT is returned as it is.
  const auto* t = base::as<httpx::TransportError>(err);
  if (t != nullptr && t->kind == httpx::TransportError::proxyConnect) {
    base::Error refused = proxyRefusedError(t->proxyStatus);
    return base::Error::withPayload(refused.message(), proxyRefused{t->proxyStatus}, err);
  }
  return err;
}

}  // namespace

// Built once, on first use. It has no timeout of its own, so every call is bounded by its context:
// indexFetchTimeout or downloadTimeout here.
const httpx::OutboundClient& updateClient() {
  static const httpx::OutboundClient client(httpx::OutboundOptions{.timeout = {}, .maxRedirects = 0});
  return client;
}

base::Error proxyRefusedError(int code) {
  return base::Error::withPayload(fmt::format("the proxy refused the connection: {} {}", code, httpx::statusText(code)),
                                  proxyRefused{code});
}

// Logs the full error and returns one short reason wrapping it. The checks go in order: a
// proxyRefused payload, then a deadline or transport timeout, then a name that didn't resolve,
// then a certificate. Anything else is "the connection failed".
base::Error netError(std::string_view address, const base::Error& err) {
  base::logf("updates: fetching {}: {}", address, base::quote(err.message()));
  std::string reason = "the connection failed";
  const auto* transport = base::as<httpx::TransportError>(err);
  if (const auto* p = base::as<proxyRefused>(err)) {
    reason = proxyRefusedError(p->code).message();
  } else if (base::is(err, base::errDeadlineExceeded()) ||
             (transport != nullptr && transport->kind == httpx::TransportError::timeout)) {
    reason = "it timed out";
  } else if (transport != nullptr && transport->kind == httpx::TransportError::nameResolution) {
    reason = "a name didn't resolve";
  } else if (transport != nullptr && transport->kind == httpx::TransportError::certificate) {
    reason = "the server's certificate didn't verify";
  }
  return base::Error::wrapping(fmt::format("{}: {}", address, reason), err);
}

base::Result<httpx::OutboundResponse> get(const base::Context& ctx, const std::string& address, size_t maxBody,
                                          std::function<bool(std::string_view chunk)> sink) {
  httpx::OutboundRequest req;
  req.url = address;
  req.maxBody = maxBody;
  if (sink) {
    // Only a 200's body is read; any other answer is closed unread.
    req.bodySink = [&sink](int status, std::string_view chunk) { return status == 200 && sink(chunk); };
  }
  auto resp = updateClient().send(ctx, req);
  if (!resp) {
    if (!isNetworkError(resp.error())) return base::fail(resp.error());
    return base::fail(netError(address, transportError(resp.error())));
  }
  // Any status but 200 is an error naming the address and status, after the body has been left
  // unread.
  if (resp->status != 200)
    return base::fail(fmt::format("{}: {} {}", address, resp->status, httpx::statusText(resp->status)));
  // A failure while reading the body of a 200 is worded like a failure to connect.
  if (resp->bodyError) return base::fail(netError(address, transportError(*resp->bodyError)));
  return resp;
}

base::Result<std::string> fetchSmall(const base::Context& ctx, const std::string& address) {
  auto resp = get(ctx, address, kSmallCap + 1);
  if (!resp) return base::fail(resp.error());
  if (resp->body.size() > kSmallCap) return base::fail(address + " is over 4 KB");
  return std::move(resp->body);
}

base::Result<indexFiles> fetchIndex(const base::Context& ctx, std::string_view base) {
  // One deadline covers both fetches: the index and its signature together must arrive within
  // indexFetchTimeout.
  base::Context limited = ctx.withTimeout(indexFetchTimeout);
  auto index = fetchSmall(limited, std::string(base) + "/latest.json");
  if (!index) return base::fail(index.error());
  auto sig = fetchSmall(limited, std::string(base) + "/latest.json.sig");
  if (!sig) return base::fail(sig.error());
  return indexFiles{std::move(*index), std::move(*sig)};
}

// A file left by an earlier attempt is removed first, so O_EXCL doesn't refuse it. A path that
// reappears between the unlink and the open makes the open fail rather than write through it. The
// permissions are subject to the umask.
base::Result<int> createNew(const std::string& path, unsigned permissions) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::sysError("remove", path, errno));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
  if (fd < 0) return base::fail(base::sysError("open", path, errno));
  return fd;
}

base::Result<std::string> downloadArchive(const base::Context& ctx, std::string_view base, const std::string& bin,
                                          const updateIndex& index) {
  const std::string path = base::joinPath({bin, "zantrobel.download"});
  auto fd = createNew(path, 0600);
  if (!fd) return base::fail(fd.error());
  base::UniqueFd file(*fd);
  const std::string name(archiveName);
  auto want = index.Archives.find(name);
  // The file already exists at this point, so a missing entry removes it again.
  if (want == index.Archives.end()) {
    file.reset();  // the file is removed unread: its close can't matter
    ::unlink(path.c_str());
    return base::fail("the index lists no " + name);
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    file.reset();  // as above
    ::unlink(path.c_str());
    return base::fail("can't start a SHA-256 digest");
  }
  // The body streams into the file and the digest at once, read through a cap of one byte
  // more than the largest archive taken, so an oversized one shows without reading it all.
  const std::int64_t cap = releaseSizeCap() + 1;
  std::int64_t copied = 0;
  std::optional<base::Error> copyErr;
  auto sink = [&](std::string_view chunk) {
    // Example: with cap 101 and 100 bytes copied, a 50-byte chunk is cut to 1 byte. copied reaches
    // 101, the sink answers false, and the size check below reports the archive as over the cap.
    if (static_cast<std::int64_t>(chunk.size()) > cap - copied) chunk = chunk.substr(0, cap - copied);
    if (auto s = base::writeAll(file.get(), chunk, path); !s) {
      copyErr = s.error();
      return false;
    }
    EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
    copied += static_cast<std::int64_t>(chunk.size());
    return copied < cap;
  };
  base::Context limited = ctx.withTimeout(downloadTimeout);
  const std::string address = fmt::format("{}/{}/{}", base, index.Latest, name);
  auto resp = get(limited, address, 0, sink);
  // The file is closed on every path before any result is judged. A failed close matters only when
  // the download itself went through.
  auto closed = closeWritten(file, path);

  std::optional<base::Error> err;
  // The first failure wins, in this order: transport, write, close, size. The digest is checked
  // only when none of them happened.
  if (!resp)
    err = resp.error();
  else if (copyErr)
    err = copyErr;
  else if (!closed)
    err = closed.error();
  else if (copied >= cap)
    err = base::Error(name + " is over the size cap");
  if (!err) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(sha.get(), sum, &n);
    // The digest of every byte written is compared with the index's entry for archiveName.
    if (hexOf(sum, n) != want->second) err = base::Error(name + " doesn't match the index");
  }
  if (err) {
    ::unlink(path.c_str());
    return base::fail(*err);
  }
  return path;
}

// The entry is looked up by its full path inside the archive: version "1.4.0" gives
// "zantrobel-connector-1.4.0/zantrobel", written to bin/zantrobel.next with mode 0755.
base::Result<std::string> extractBinary(const std::string& archive, const std::string& bin, std::string_view version) {
  const std::string out = base::joinPath({bin, "zantrobel.next"});
  const std::string entry = fmt::format("zantrobel-connector-{}/zantrobel", version);
  if (auto s = extractEntry(archive, entry, out); !s) return base::fail(s.error());
  return out;
}

namespace {

struct archiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive's own words for its last failure.
base::Error archiveError(archive* a) {
  // libarchive may have no message, so a fixed text stands in for a null.
  const char* text = archive_error_string(a);
  return base::Error(text != nullptr ? text : "the archive can't be read");
}

// The entry's content into fd; the copy's error or the cap's.
base::Status copyEntry(archive* a, int fd, const std::string& out, const std::string& name) {
  // Same one-byte-over cap as the download: an entry of exactly releaseSizeCap() bytes passes, and
  // one byte more fails.
  const std::int64_t cap = releaseSizeCap() + 1;
  std::int64_t copied = 0;
  char buf[1 << 16];
  while (copied < cap) {
    // Each read asks for no more than what is left up to the cap, so copied never passes it.
    size_t want = static_cast<size_t>(std::min<std::int64_t>(sizeof buf, cap - copied));
    la_ssize_t n = archive_read_data(a, buf, want);
    if (n < 0) return base::fail(archiveError(a));
    if (n == 0) break;
    if (auto s = base::writeAll(fd, std::string_view(buf, static_cast<size_t>(n)), out); !s) return s;
    copied += n;
  }
  if (copied >= cap) return base::fail("the archive's " + name + " is over the size cap");
  return {};
}

base::Status extractInto(const std::string& archivePath, const std::string& name, int outFd, const std::string& out) {
  const base::UniqueFd input(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) return base::fail(base::sysError("open", archivePath, errno));
  // a is declared after input and so is freed first, while the descriptor is still open.
  const int in = input.get();  // libarchive reads it and leaves it open
  std::unique_ptr<archive, archiveFree> a(archive_read_new());
  if (!a) return base::fail("out of memory");
  // A gzip-compressed tar stream and nothing else: no other filter or format is even tried.
  if (archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK || archive_read_support_format_tar(a.get()) != ARCHIVE_OK)
    return base::fail(archiveError(a.get()));
  if (archive_read_open_fd(a.get(), in, 1 << 16) != ARCHIVE_OK) return base::fail(archiveError(a.get()));
  // libarchive reads uncompressed input too; the archive must be gzip-compressed.
  if (archive_filter_count(a.get()) < 2 || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return base::fail("gzip: invalid header");
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return base::fail("the archive has no " + name);
    // A warning on a header still lets the entry be examined; other codes end the extraction.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::fail(archiveError(a.get()));
    const char* path = archive_entry_pathname(e);
    // Names must match byte for byte; entries that don't are passed over, and libarchive skips
    // their data at the next header.
    if (path == nullptr || name != path) continue;
    // A link, device, folder or FIFO of that name would leave an empty executable behind.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr)
      return base::fail("the archive's " + name + " isn't a regular file");
    if (auto s = copyEntry(a.get(), outFd, out, name); !s) return s;
    // The copy is synced to disk before success is reported, so the new binary's content isn't
    // left only in the cache.
    if (::fsync(outFd) != 0) return base::fail(base::sysError("sync", out, errno));
    return {};
  }
}

}  // namespace

// The output is created fresh with mode 0755 and always closed. A close error counts only when the
// extraction succeeded, and on any failure the output file is removed.
base::Status extractEntry(const std::string& archivePath, std::string_view name, const std::string& out) {
  auto fd = createNew(out, 0755);
  if (!fd) return base::fail(fd.error());
  base::UniqueFd file(*fd);
  base::Status result = extractInto(archivePath, std::string(name), file.get(), out);
  auto closed = closeWritten(file, out);
  if (result && !closed) result = closed;
  if (!result) ::unlink(out.c_str());
  return result;
}

}  // namespace connector
